// SPDX-License-Identifier: MIT
// A worked example of a link record, whose placemark the kml tests write out by hand. Used by
// the tests of the record (spoj) and of the document (kml), and the allocation sweep.

#pragma once

#include "spoj/spoj.h"

namespace testing_support {

// The worked example of a link: row 7 of a table, its numbers the nearest floats. Its
// placemark is written out by hand in the kml tests.
inline spoj::Spoj workedExample() {
  spoj::Spoj s;
  s.label = "#7";
  s.a = {14.4378F, 50.0755F};
  s.b = {14.5912F, 50.1297F};
  s.heightA = 32;
  s.heightB = 18.5F;
  s.gainA = 38.6F;
  s.gainB = 37.4F;
  s.gainNoteA = -2.5F;
  s.gainNoteB = 0;
  s.freqA = 10501;
  s.freqB = 10851;
  s.bandwidthA = 7;
  s.bandwidthB = 7;
  s.polarization = "V";
  return s;
}

} // namespace testing_support
