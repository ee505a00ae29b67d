#pragma once

namespace xml {} // namespace xml
