// Internationalized domain names for the lookup tools: names typed in the
// local character set become UTF-8 and then their ASCII (A-label) form, and
// A-labels in names being printed are shown in the local character set.
//
//   idn_nameinit(1);                                   // after setlocale()
//   idn_encodename(IDN_LOCALCONV | IDN_DELIMMAP, typed, utf8, sizeof utf8);
//   idn_encodename(IDN_ENCODE_APP, utf8, ascii, sizeof ascii);
//   idn_decodename(IDN_DECODE_APP, ascii, shown, sizeof shown);
#pragma once

#include <cstddef>

using idn_result_t = int;

// Results (0 and 9 are fixed; the others are this library's own).
inline constexpr idn_result_t idn_success = 0;
inline constexpr idn_result_t idn_invalid_encoding = 1;  // bytes not valid in their character set
inline constexpr idn_result_t idn_invalid_name = 2;      // a label that has no A-label
inline constexpr idn_result_t idn_invalid_length = 3;    // a label or name too long
inline constexpr idn_result_t idn_nomemory = 4;
inline constexpr idn_result_t idn_failure = 5;           // conversion set-up failed
inline constexpr idn_result_t idn_invalid_action = 6;    // no step the flags ask for
inline constexpr idn_result_t idn_buffer_overflow = 9;

using idn_action_t = unsigned int;

// Steps of idn_encodename and idn_decodename.
inline constexpr idn_action_t IDN_LOCALCONV = 0x0001;  // local character set to UTF-8
inline constexpr idn_action_t IDN_DELIMMAP = 0x0002;   // (with LOCALCONV) the same step
inline constexpr idn_action_t IDN_MAP = 0x0004;        // mapping of non-ASCII labels
inline constexpr idn_action_t IDN_NORMALIZE = 0x0008;
inline constexpr idn_action_t IDN_PROHCHECK = 0x0010;
inline constexpr idn_action_t IDN_UNASCHECK = 0x0020;
inline constexpr idn_action_t IDN_BIDICHECK = 0x0080;
inline constexpr idn_action_t IDN_ASCCHECK = 0x0100;   // converted labels: letters, digits, hyphens
inline constexpr idn_action_t IDN_IDNCONV = 0x0200;    // non-ASCII labels to A-labels
inline constexpr idn_action_t IDN_LENCHECK = 0x0400;
inline constexpr idn_action_t IDN_RTCHECK = 0x4000;    // decode: A-labels to the local set
inline constexpr idn_action_t IDN_ENCODE_APP = 0x06bc;
inline constexpr idn_action_t IDN_DECODE_APP = 0x4100;

// Reads the locale's character set (call after setlocale); with load_file 1
// the conversions between it and UTF-8 are prepared.
[[nodiscard]] idn_result_t idn_nameinit(int load_file);

// IDN_LOCALCONV (3): the local text as UTF-8 (in an ASCII locale the bytes
// are taken as UTF-8). IDN_IDNCONV and its checks (0x6bc, with 0x100): every
// label with a non-ASCII byte becomes its IDNA2008 A-label; ASCII labels,
// labels with escapes and a final "." pass unchanged.
[[nodiscard]] idn_result_t idn_encodename(idn_action_t actions, const char *from, char *to, std::size_t tolen);

// IDN_RTCHECK (0x4100): every "xn--" label that decodes to a valid U-label
// the locale can show is shown decoded; all other labels stay as they are.
[[nodiscard]] idn_result_t idn_decodename(idn_action_t actions, const char *from, char *to, std::size_t tolen);

// The text of a result ("unknown result" for values not listed above).
const char *idn_result_tostring(idn_result_t result);
