// SPDX-License-Identifier: MIT
// The Perl script that reads KMZ archives with Archive::Zip, shared by the archive's unit tests
// and the consumers' end-to-end tests.

#pragma once

namespace testing_support {

// Archive::Zip takes an archive as ZIP64 only from a ZIP64 end record and its locator, and reads
// a data descriptor after the data only where the local header announces one (flag bit 3). Perl is
// slow to start, so one run reads many archives: each pair of arguments is an archive and where its
// doc.kml goes. Prints, per archive, the form it was read as: "plain" or "zip64".
inline constexpr const char* kArchiveZipReader = R"(
use strict;
use Archive::Zip qw(:ERROR_CODES);
Archive::Zip::setErrorHandler(sub { print @_ });
while (my ($archive, $out) = splice(@ARGV, 0, 2)) {
  my $zip = Archive::Zip->new;
  $zip->read($archive) == AZ_OK or die "$archive not read\n";
  my @members = $zip->members;
  die "$archive: not one doc.kml\n" unless @members == 1 && $members[0]->fileName eq 'doc.kml';
  $members[0]->extractToFileNamed($out) == AZ_OK or die "$archive not extracted\n";
  print $zip->zip64 ? "zip64\n" : "plain\n";
}
)";

} // namespace testing_support
