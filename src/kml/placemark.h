// SPDX-License-Identifier: MIT
// The pieces of a placemark in their order, written through an output of any kind: kml.cpp's
// counting and plain writing and usual.cpp's writing from tables run this same code, so that
// none of them can miss or change a byte of the fixed text. Always inlined: the usual way
// takes its numbers in the order of the calls, which only then is known at compile time. Only
// for src/kml.

#pragma once

#include <string_view>

namespace kml {

// " %.0f-%.0f MHz" of "%s %.0f-%.0f MHz", the label being the "%s".
template <class Out, class Record>
[[gnu::always_inline]] constexpr void putNameNumbers(Out& out, const Record& spoj) {
  out.byte(' ');
  out.frequency(spoj.freqA);
  out.byte('-');
  out.frequency(spoj.freqB);
  out.text(" MHz");
}

// The description up to its last line's "%s", the polarisation. In English: šířka pásma is the
// bandwidth, pásmo A and B the bands of the two ends, zisk a gain, polarizace the polarisation.
template <class Out, class Record>
[[gnu::always_inline]] constexpr void putDescriptionHead(Out& out, const Record& spoj) {
  // Half a float bandwidth has a 24-bit significand like the frequency, and double carries more
  // than twice that precision, so rounding the double result to float rounds the exact edge once.
  const float lowA = static_cast<float>(double{spoj.freqA} - double{spoj.bandwidthA} / 2);
  const float highA = static_cast<float>(double{spoj.freqA} + double{spoj.bandwidthA} / 2);
  // Band B stays in double: its edges can differ from band A's by one in the last digit.
  const double lowB = double{spoj.freqB} - double{spoj.bandwidthB} / 2;
  const double highB = double{spoj.freqB} + double{spoj.bandwidthB} / 2;

  out.text("šířka pásma: ");
  out.fixed0(spoj.bandwidthA);
  out.text(" MHz\npásmo A: ");
  out.frequency(lowA);
  out.byte('-');
  out.frequency(highA);
  out.text(" MHz\npásmo B: ");
  out.frequency(lowB);
  out.byte('-');
  out.frequency(highB);
  out.text(" MHz\nzisk A: ");
  out.fixed0(spoj.gainA);
  out.text(" (");
  out.signedFixed0(spoj.gainNoteA);
  out.text(") dBi\nzisk B: ");
  out.fixed0(spoj.gainB);
  out.text(" (");
  out.signedFixed0(spoj.gainNoteB);
  out.text(") dBi\npolarizace: ");
}

// "%.4f,%.4f,%.0f %.4f,%.4f,%.0f"
template <class Out, class Record>
[[gnu::always_inline]] constexpr void putCoordinates(Out& out, const Record& spoj) {
  out.fixed4(spoj.a.lon);
  out.byte(',');
  out.fixed4(spoj.a.lat);
  out.byte(',');
  out.fixed0(spoj.heightA);
  out.byte(' ');
  out.fixed4(spoj.b.lon);
  out.byte(',');
  out.fixed4(spoj.b.lat);
  out.byte(',');
  out.fixed0(spoj.heightB);
}

// A link's placemark, written straight into place: as an element tree, a million placemarks
// would cost a dozen elements and a handful of strings each. Only the label and the
// polarisation can hold characters that need escaping; every other piece is fixed text or
// formatted numbers.
template <class Out, class Record>
[[gnu::always_inline]] constexpr void putPlacemark(Out& out, const Record& spoj) {
  out.text("<Placemark><name>");
  out.escaped(spoj.label);
  putNameNumbers(out, spoj);
  out.text("</name><description>");
  putDescriptionHead(out, spoj);
  out.escaped(spoj.polarization);
  out.text("</description><styleUrl>#mapradio</styleUrl><LineString><extrude>1</extrude>"
           "<altitudeMode>relativeToGround</altitudeMode><coordinates>");
  putCoordinates(out, spoj);
  out.text("</coordinates></LineString></Placemark>");
}

} // namespace kml
