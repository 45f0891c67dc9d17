// The numbers of the SAM resident API: the registers of an exchange, the
// function codes, the requests' layouts, the reply buffers and where the
// replies hold what. Reply positions count from 1; request offsets from 0.
// The call record of the 04h reply is samapi/record.h.
#ifndef KESTRO_SAMAPI_API_H_
#define KESTRO_SAMAPI_API_H_

#include <cstddef>
#include <cstdint>

namespace samapi {

// AX = multiplex id * 100h + AL. The presence check is AL 00h without
// request or buffer; a present API answers AL 01h with AH not 0. A request
// is AL 01h.
inline constexpr std::uint8_t kDefaultMultiplexId = 0x99;
inline constexpr std::uint8_t kPresenceCheck = 0x00;
inline constexpr std::uint8_t kPresent = 0x01;
inline constexpr std::uint8_t kRequest = 0x01;
// samd's callbook search (samapi/frame.h).
inline constexpr std::uint8_t kSearchFunction = 0x53;

// Function codes: the first request byte.
inline constexpr std::uint8_t kFeatureQueryFunction = 0x02;
inline constexpr std::uint8_t kStatusFunction = 0x03;
inline constexpr std::uint8_t kCallLookupFunction = 0x04;
inline constexpr std::uint8_t kCountyFunction = 0x15;
inline constexpr std::uint8_t kFeatureBitsFunction = 0x16;
inline constexpr std::uint8_t kCallChangeFunction = 0x17;
inline constexpr std::uint8_t kOldCallFunction = 0x18;

// Reply buffers: the record of a 04h request, and every other reply.
inline constexpr std::size_t kShortReplySize = 100;
inline constexpr std::size_t kRecordReplySize = 600;

// The status byte at position 1 of a reply.
inline constexpr std::size_t kStatusPosition = 1;
inline constexpr std::uint8_t kStatusFound = 0x00;
inline constexpr std::uint8_t kStatusNotFound = 0x01;

// 03h: the database's edition.
inline constexpr std::size_t kEditionPosition = 4;
inline constexpr std::size_t kEditionSize = 11;

// 02h, then 16h in the same buffer: the feature byte and its bits.
inline constexpr std::size_t kFeatureBytePosition = 5;
inline constexpr std::uint8_t kBirthDateFeature = 0x01;
inline constexpr std::uint8_t kFirstLicensedFeature = 0x02;
inline constexpr std::uint8_t kExpiryFeature = 0x04;
inline constexpr std::uint8_t kCallChangeFeature = 0x08;

// A call field: at most six bytes, a shorter call followed by 00h.
inline constexpr std::size_t kCallFieldSize = 6;
// What ends the requests: kLookupFiller or kFiller blanks, then 00h.
inline constexpr std::size_t kLookupFiller = 500;
inline constexpr std::size_t kFiller = 50;

// A request is the function code, 00h bytes up to its first field, its
// fields, and the filler.
// 04h: "?" at kLookupMarkOffset, the call from kLookupCallOffset, the
// filler. The record is the reply's (samapi/record.h).
inline constexpr std::size_t kLookupMarkOffset = 5;
inline constexpr std::size_t kLookupCallOffset = 6;
inline constexpr char kLookupMark = '?';

// 15h: the ZIP (at most kCountyZipSize bytes) from kCountyZipOffset,
// kCountyZipNuls bytes 00h, the filler. The reply's county name is ended
// by 00h.
inline constexpr std::size_t kCountyZipOffset = 4;
inline constexpr std::size_t kCountyZipSize = 5;
inline constexpr std::size_t kCountyZipNuls = 4;
inline constexpr std::size_t kCountyNamePosition = 5;

// 17h: the call field from kCallChangeCallOffset, 00h, the filler. The
// reply's new call is blank-padded.
inline constexpr std::size_t kCallChangeCallOffset = 4;
inline constexpr std::size_t kNewCallPosition = 5;

// 18h: kOldCallMark at kOldCallMarkOffset, the call field from
// kOldCallCallOffset, 00h, the filler. The reply's old call is
// blank-padded.
inline constexpr char kOldCallMark[] = "10";
inline constexpr std::size_t kOldCallMarkOffset = 4;
inline constexpr std::size_t kOldCallCallOffset = 6;
inline constexpr std::size_t kOldCallPosition = 9;

}  // namespace samapi

#endif  // KESTRO_SAMAPI_API_H_
