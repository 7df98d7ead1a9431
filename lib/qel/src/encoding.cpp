// Base64, base32 (two alphabets) and hex: one encoder and one decoder engine
// driven by the alphabet's table.
#include "encoding_p.h"

#include <qel/base32.h>
#include <qel/base64.h>
#include <qel/hex.h>
#include <qel/result.h>

#include <cstdint>
#include <cstring>

namespace {

// Converts bytes to base64, base32 or hex text and back with shared code, steered by a
// qel_encoding that holds the alphabet, its reverse table, the group size and the padding rules.
// Encoding works out the full output size first and writes nothing unless it fits. Decoding takes
// unbroken groups whole and hands the rest to a qel_decoder, which can also be fed one character
// at a time through init, putchar and finish. The public functions at the end just pick the
// encoding.
const char b64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char b32_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
const char b32hex_alphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
const char hex_alphabet[] = "0123456789ABCDEF";

// Reverse of an alphabet: indexed by a byte, it gives the character's value, or -1 for a byte
// outside the alphabet. With nocase a lower-case letter gets the value of its capital, 32 places
// earlier in ASCII; base64 cannot use that, as its two cases are different digits.
struct table {
  signed char v[256];
  constexpr table(const char *alphabet, bool nocase) : v() {
    for (int i = 0; i < 256; i++) v[i] = -1;
    for (int i = 0; alphabet[i] != '\0'; i++) {
      unsigned char c = (unsigned char)alphabet[i];
      v[c] = (signed char)i;
      if (nocase && c >= 'A' && c <= 'Z') v[c + 32] = (signed char)i;
    }
  }
};

const table b64_table(b64_alphabet, false);
const table b32_table(b32_alphabet, true);
const table b32hex_table(b32hex_alphabet, true);
const table hex_table(hex_alphabet, true);

// The whole groups of `n` bytes at p as text at out, for text without word
// breaks (a record's on one line): each group's characters written at once,
// with the group's width known here. Returns the bytes taken.
template <unsigned Bits, unsigned Group>
std::size_t whole_groups(const char *alphabet, const unsigned char *p, std::size_t n, char *out) {
  // Base64 gives 6 * 4 / 8 = 3 bytes, base32 5 and hex 1.
  constexpr unsigned groupbytes = Bits * Group / 8;
  std::size_t i = 0;
  for (; n - i >= groupbytes; i += groupbytes, out += Group) {
    std::uint64_t acc = 0;
    for (unsigned k = 0; k < groupbytes; k++) acc = acc << 8 | p[i + k];
    // Fills the group from its last character, taking the low bits first. For "Man", 0x4d616e
    // splits into 19, 22, 5 and 46, which is "TWFu".
    for (unsigned k = Group; k-- > 0; acc >>= Bits) out[k] = alphabet[acc & ((1u << Bits) - 1)];
  }
  return i;
}

}  // namespace

// The alphabets, for the lexer-driven decoders and for tests.
const qel_encoding qel_encoding_base64 = {b64_alphabet, b64_table.v, 6, 4, true, true, QEL_R_BADBASE64};
// Writes padding but also accepts text without it, unlike base64, where the decoder insists on
// full groups.
const qel_encoding qel_encoding_base32 = {b32_alphabet, b32_table.v, 5, 8, true, false, QEL_R_BADBASE32};
const qel_encoding qel_encoding_base32hex = {b32hex_alphabet, b32hex_table.v, 5, 8, true, false,
                                             QEL_R_BADBASE32};
// Same alphabet as base32hex, but '=' is neither written nor accepted.
const qel_encoding qel_encoding_base32hexnp = {b32hex_alphabet, b32hex_table.v, 5, 8, false, false,
                                               QEL_R_BADBASE32};
const qel_encoding qel_encoding_hex = {hex_alphabet, hex_table.v, 4, 2, false, false, QEL_R_BADHEX};

qel_result_t qel_encoding_totext(const qel_encoding *enc, const qel_region_t *source, int wordlength,
                                 const char *wordbreak, qel_buffer_t *target) {
  REQUIRE(source != nullptr && QEL_BUFFER_VALID(target));
  const unsigned int bits = enc->bits;
  const unsigned int group = enc->group;                 // characters per group
  const unsigned int groupbytes = bits * group / 8;      // bytes per group
  const std::size_t n = source->length;
  // Padded text is rounded up to whole groups, so 5 bytes in base64 take 8 characters. Unpadded
  // text stops at the last character that carries data: 2 bytes in base32 take (16 + 4) / 5 = 4.
  std::size_t chars;
  if (enc->pad_allowed)
    chars = (n + groupbytes - 1) / groupbytes * group;
  else
    chars = (n * 8 + bits - 1) / bits;
  std::size_t breaklen = wordbreak != nullptr ? std::strlen(wordbreak) : 0;
  std::size_t breaks = 0;
  // No break follows the last word: 8 characters in words of 4 need (8 - 1) / 4 = 1 break.
  if (wordlength > 0 && breaklen > 0 && chars > 0) breaks = (chars - 1) / (std::size_t)wordlength;
  std::size_t total = chars + breaks * breaklen;
  // The only room check; the raw writes below rely on it.
  if (total > qel_buffer_availablelength(target)) return QEL_R_NOSPACE;

  char *out = reinterpret_cast<char *>(qel_buffer_used(target));
  std::size_t written = 0;  // characters of encoding
  // Without breaks the counter starts at the largest size_t, so emit does not reach 0 and never
  // copies a break.
  std::size_t until_break = breaks > 0 ? (std::size_t)wordlength : (std::size_t)-1;
  auto emit = [&](char c) {
    if (until_break == 0) {  // a break goes only between characters
      std::memcpy(out, wordbreak, breaklen);
      out += breaklen;
      until_break = (std::size_t)wordlength;
    }
    *out++ = c;
    written++;
    until_break--;
  };
  const unsigned char *p = source->base;
  std::size_t i = 0;
  if (breaks == 0) {
    // The fast path fits only unbroken text. It leaves a short last group, which the loop below
    // finishes.
    if (bits == 6 && group == 4)
      i = whole_groups<6, 4>(enc->alphabet, p, n, out);
    else if (bits == 5 && group == 8)
      i = whole_groups<5, 8>(enc->alphabet, p, n, out);
    else if (bits == 4 && group == 2)
      i = whole_groups<4, 2>(enc->alphabet, p, n, out);
    std::size_t done = i / groupbytes * group;
    out += done;
    written += done;
  }
  while (i < n) {
    std::size_t take = n - i < groupbytes ? n - i : groupbytes;
    unsigned long long acc = 0;
    // Missing bytes of a short group count as zero, so the shifts stay the same. The single byte
    // 0x4d in base64 gives 0x4d0000 and (8 + 5) / 6 = 2 data characters, "TQ", then "==".
    for (std::size_t k = 0; k < groupbytes; k++) acc = (acc << 8) | (k < take ? p[i + k] : 0);
    std::size_t datachars = (take * 8 + bits - 1) / bits;
    for (std::size_t k = 0; k < datachars; k++)
      emit(enc->alphabet[(acc >> (bits * (group - 1 - k))) & ((1u << bits) - 1)]);
    if (enc->pad_allowed)
      for (std::size_t k = datachars; k < group; k++) emit('=');
    i += take;
  }
  INSIST(written == chars);
  qel_buffer_add(target, (unsigned int)total);
  return QEL_R_SUCCESS;
}

void qel_decoder_init(qel_decoder *d, const qel_encoding *enc, qel_buffer_t *target) {
  // Only the pointers are kept, so encoding and target must last until decoding ends.
  d->enc = enc;
  d->target = target;
  d->acc = 0;
  d->nchars = 0;
  d->npad = 0;
  d->done = false;
  d->written = 0;
}

// Turns the gathered characters, a full group or a short last one, into bytes. Two base64
// characters hold 12 bits: one byte and 4 leftover bits.
static qel_result_t flush(qel_decoder *d) {
  const qel_encoding *enc = d->enc;
  unsigned int n = d->nchars;
  unsigned int totalbits = n * enc->bits;
  unsigned int bytes = totalbits / 8;
  unsigned int leftover = totalbits - bytes * 8;
  // A data-character count that cannot end a group (one base64 character,
  // three base32 ones, ...) means leftover >= bits.
  if (bytes == 0 || leftover >= enc->bits) return enc->bad;
  // Leftover bits must be zero, so that different texts cannot stand for the same short group:
  // "TQ==" gives 0x4d, but "TR==" is refused.
  if ((d->acc & ((1ull << leftover) - 1)) != 0) return enc->bad;
  // Checked for the whole group before the first byte, because qel_buffer_putuint8 would assert.
  if (qel_buffer_availablelength(d->target) < bytes) return QEL_R_NOSPACE;
  unsigned long long v = d->acc >> leftover;
  for (unsigned int k = 0; k < bytes; k++)
    qel_buffer_putuint8(d->target, (std::uint8_t)(v >> (8 * (bytes - 1 - k))));
  d->written += bytes;
  if (d->npad > 0 || n < enc->group) d->done = true;  // a short group ends the data
  d->acc = 0;
  d->nchars = 0;
  d->npad = 0;
  return QEL_R_SUCCESS;
}

qel_result_t qel_decoder_putchar(qel_decoder *d, int c) {
  const qel_encoding *enc = d->enc;
  // White space is skipped before the other tests, so it may stand inside a group and after the
  // end of the data.
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return QEL_R_SUCCESS;
  if (d->done) return enc->bad;
  if (c == '=') {
    // Padding can only complete a group that already has data characters.
    if (!enc->pad_allowed || d->nchars == 0) return enc->bad;
    d->npad++;
  } else {
    int v = enc->table[(unsigned char)c];
    // Once a group has seen '=', only more padding may fill it.
    if (v < 0 || d->npad > 0) return enc->bad;
    d->acc = (d->acc << enc->bits) | (unsigned)v;
    d->nchars++;
  }
  if (d->nchars + d->npad == enc->group) return flush(d);
  return QEL_R_SUCCESS;
}

qel_result_t qel_decoder_finish(qel_decoder *d) {
  if (d->nchars + d->npad == 0) return QEL_R_SUCCESS;
  // A short group without padding passes where padding is optional: base32 "ME" gives 0x61.
  // Padding that was begun must be complete, so "ME=" is refused.
  if (d->enc->pad_required || d->npad > 0) return d->enc->bad;  // incomplete group
  return flush(d);
}

static qel_result_t decode(const qel_encoding *enc, const char *p, std::size_t n, qel_buffer_t *target) {
  REQUIRE(QEL_BUFFER_VALID(target));
  // Remembered so that a failure can take back everything this call appended.
  unsigned int used = qel_buffer_usedlength(target);
  qel_decoder d;
  qel_decoder_init(&d, enc, target);
  qel_result_t r = QEL_R_SUCCESS;
  const unsigned int group = enc->group;
  const unsigned int groupbytes = enc->bits * group / 8;
  std::size_t i = 0;
  while (i < n && r == QEL_R_SUCCESS) {
    // Whole groups of alphabet characters straight into the buffer; white
    // space, padding and the rest take the character-at-a-time path.
    while (d.nchars == 0 && d.npad == 0 && !d.done && n - i >= group &&
           qel_buffer_availablelength(target) >= groupbytes) {
      // Nothing is stored until all characters of the group have proved valid. Otherwise i has not
      // moved, and the same characters go through qel_decoder_putchar instead.
      unsigned long long acc = 0;
      unsigned int k = 0;
      for (; k < group; k++) {
        int v = enc->table[(unsigned char)p[i + k]];
        if (v < 0) break;
        acc = (acc << enc->bits) | (unsigned)v;
      }
      if (k < group) break;
      unsigned char *out = qel_buffer_used(target);
      for (unsigned int b = 0; b < groupbytes; b++) out[b] = (unsigned char)(acc >> (8 * (groupbytes - 1 - b)));
      qel_buffer_add(target, groupbytes);
      d.written += groupbytes;
      i += group;
    }
    // Also reached when the room is less than a group, so that flush decides whether the bytes
    // fit. The fast path resumes once the decoder is back at a group boundary.
    if (i < n) r = qel_decoder_putchar(&d, p[i++]);
  }
  if (r == QEL_R_SUCCESS) r = qel_decoder_finish(&d);
  // Only the used length is restored; bytes beyond it may have been overwritten.
  if (r != QEL_R_SUCCESS) qel_buffer_setused(target, used);
  return r;
}

static qel_result_t decode_cstr(const qel_encoding *enc, const char *cstr, qel_buffer_t *target) {
  REQUIRE(cstr != nullptr);
  return decode(enc, cstr, std::strlen(cstr), target);
}

static qel_result_t decode_region(const qel_encoding *enc, const qel_region_t *r, qel_buffer_t *target) {
  REQUIRE(r != nullptr);
  // The length rules here, so a NUL inside the region is a bad character and not the end.
  return decode(enc, reinterpret_cast<const char *>(r->base), r->length, target);
}

qel_result_t qel_base64_totext(const qel_region_t *s, int wl, const char *wb, qel_buffer_t *t) {
  return qel_encoding_totext(&qel_encoding_base64, s, wl, wb, t);
}
qel_result_t qel_base64_decodestring(const char *cstr, qel_buffer_t *t) {
  return decode_cstr(&qel_encoding_base64, cstr, t);
}
qel_result_t qel_base64_decoderegion(const qel_region_t *r, qel_buffer_t *t) {
  return decode_region(&qel_encoding_base64, r, t);
}

qel_result_t qel_base32_totext(const qel_region_t *s, int wl, const char *wb, qel_buffer_t *t) {
  return qel_encoding_totext(&qel_encoding_base32, s, wl, wb, t);
}
qel_result_t qel_base32hex_totext(const qel_region_t *s, int wl, const char *wb, qel_buffer_t *t) {
  return qel_encoding_totext(&qel_encoding_base32hex, s, wl, wb, t);
}
qel_result_t qel_base32hexnp_totext(const qel_region_t *s, int wl, const char *wb, qel_buffer_t *t) {
  return qel_encoding_totext(&qel_encoding_base32hexnp, s, wl, wb, t);
}
// Letters of either case are accepted, with or without padding.
qel_result_t qel_base32_decodestring(const char *cstr, qel_buffer_t *t) {
  return decode_cstr(&qel_encoding_base32, cstr, t);
}
qel_result_t qel_base32_decoderegion(const qel_region_t *r, qel_buffer_t *t) {
  return decode_region(&qel_encoding_base32, r, t);
}
qel_result_t qel_base32hex_decodestring(const char *cstr, qel_buffer_t *t) {
  return decode_cstr(&qel_encoding_base32hex, cstr, t);
}
qel_result_t qel_base32hex_decoderegion(const qel_region_t *r, qel_buffer_t *t) {
  return decode_region(&qel_encoding_base32hex, r, t);
}
// Takes the same digits as qel_base32hex_decodestring, but a '=' makes it fail.
qel_result_t qel_base32hexnp_decodestring(const char *cstr, qel_buffer_t *t) {
  return decode_cstr(&qel_encoding_base32hexnp, cstr, t);
}
qel_result_t qel_base32hexnp_decoderegion(const qel_region_t *r, qel_buffer_t *t) {
  return decode_region(&qel_encoding_base32hexnp, r, t);
}

// Writes capital digits, while the two decoders below accept both cases. An odd number of digits
// fails there, since one digit alone makes no byte.
qel_result_t qel_hex_totext(const qel_region_t *s, int wl, const char *wb, qel_buffer_t *t) {
  return qel_encoding_totext(&qel_encoding_hex, s, wl, wb, t);
}
qel_result_t qel_hex_decodestring(const char *cstr, qel_buffer_t *t) {
  return decode_cstr(&qel_encoding_hex, cstr, t);
}
qel_result_t qel_hex_decoderegion(const qel_region_t *r, qel_buffer_t *t) {
  return decode_region(&qel_encoding_hex, r, t);
}
