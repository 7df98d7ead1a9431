// Signing and verifying messages: TSIG (dns_tsig_sign, dns_tsig_verify) and
// SIG(0) (dns_dnssec_signmessage, dns_dnssec_verifymessage), with the room
// and verification steps the message layer calls (msgsig_p.h).
#include <dns/dnssec.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dns/view.h>
#include <dst/result.h>
#include <qel/assertions.h>
#include <qel/buffer.h>
#include <qel/stdtime.h>

#include "msgsig_p.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

namespace {

std::atomic<dns_dnssec_sig0keyfinder_t> sig0finder{nullptr};

qel_stdtime_t now_adjusted(const dns_message_t *msg) {
  qel_stdtime_t now;
  qel_stdtime_get(&now);
  return (qel_stdtime_t)((std::int64_t)now + msg->timeadjust);
}

// The first datum of a one-record set.
bool first_rdata(dns_rdataset_t *set, dns_rdata_t *rd) {
  if (set == nullptr || dns_rdataset_first(set) != QEL_R_SUCCESS) return false;
  dns_rdataset_current(set, rd);
  return true;
}

// A copy of `data` bound as the message's own record set (the render buffer
// is the caller's and may go before the message does).
qel_result_t keep_set(dns_message_t *msg, dns_rdatatype_t type, const unsigned char *data, unsigned int len,
                      dns_rdataset_t **out) {
  qel_buffer_t *copy = nullptr;
  qel_result_t cr = qel_buffer_allocate(msg->mctx, &copy, len > 0 ? len : 1);
  if (cr != QEL_R_SUCCESS) return cr;
  qel_buffer_putmem(copy, data, len);
  data = qel_buffer_base(copy);
  dns_message_takebuffer(msg, &copy);
  dns_rdata_t *rd = nullptr;
  dns_rdatalist_t *list = nullptr;
  dns_rdataset_t *set = nullptr;
  qel_result_t r = dns_message_gettemprdata(msg, &rd);
  if (r == QEL_R_SUCCESS) r = dns_message_gettemprdatalist(msg, &list);
  if (r == QEL_R_SUCCESS) r = dns_message_gettemprdataset(msg, &set);
  if (r != QEL_R_SUCCESS) {
    if (rd != nullptr) dns_message_puttemprdata(msg, &rd);
    if (list != nullptr) dns_message_puttemprdatalist(msg, &list);
    return r;
  }
  qel_region_t reg{const_cast<unsigned char *>(data), len};
  dns_rdata_fromregion(rd, dns_rdataclass_any, type, &reg);
  list->rdclass = dns_rdataclass_any;
  list->type = type;
  list->covers = 0;
  list->ttl = 0;
  dns_rdatalist_append(list, rd);
  r = dns_rdatalist_tordataset(list, set);
  if (r != QEL_R_SUCCESS) return r;
  *out = set;
  return QEL_R_SUCCESS;
}

void put16(qel_buffer_t *b, unsigned int v) { qel_buffer_putuint16(b, (std::uint16_t)v); }

// The received bytes up to the signature record, ARCOUNT lowered, the ID
// replaced when asked.
bool unsigned_bytes(const dns_message_t *msg, bool setid, std::uint16_t id, std::vector<unsigned char> *out) {
  if (msg->sigstart < 12 || (unsigned int)msg->sigstart > msg->saved.length) return false;
  out->assign(msg->saved.base, msg->saved.base + msg->sigstart);
  unsigned int ar = (unsigned int)((*out)[10] << 8 | (*out)[11]);
  if (ar == 0) return false;
  ar--;
  (*out)[10] = (unsigned char)(ar >> 8);
  (*out)[11] = (unsigned char)ar;
  if (setid) {
    (*out)[0] = (unsigned char)(id >> 8);
    (*out)[1] = (unsigned char)id;
  }
  return true;
}

}  // namespace

unsigned int dns__msgsig_tsigreserve(const dns_tsigkey_t *key) {
  // owner, type/class/TTL/length, algorithm, fixed fields, MAC, BADTIME other data.
  return key->name.length + 10 + key->algorithm->length + 16 + 64 + 6;
}

unsigned int dns__msgsig_sig0reserve(dst_key_t *key) {
  unsigned int n = 0;
  if (dst_key_sigsize(key, &n) != QEL_R_SUCCESS) n = 512;
  return 1 + 10 + 18 + dst_key_name(key)->length + n;
}

qel_result_t dns__msgsig_tsigverify(dns_message_t *msg, dns_view_t *view) {
  // A request is checked against the view's own rings, the static one first.
  dns_tsigkeyring_t *ring1 = nullptr, *ring2 = nullptr;
  if (view != nullptr) {
    ring1 = view->statickeys;
    ring2 = view->dynamickeys;
  }
  qel_buffer_t source;
  qel_buffer_init(&source, msg->saved.base, msg->saved.length);
  qel_buffer_add(&source, msg->saved.length);
  return dns_tsig_verify(&source, msg, ring1, ring2);
}

qel_result_t dns__msgsig_sig0verify(dns_message_t *msg, dns_view_t *view) {
  qel_buffer_t source;
  qel_buffer_init(&source, msg->saved.base, msg->saved.length);
  qel_buffer_add(&source, msg->saved.length);
  dst_key_t *key = nullptr;
  dns_rdata_t rd = DNS_RDATA_INIT;
  if (!first_rdata(msg->sig0, &rd)) return DNS_R_SIGINVALID;
  dns_rdata_sig_t sig;
  if (dns_rdata_tostruct(&rd, &sig, nullptr) != QEL_R_SUCCESS) return DNS_R_FORMERR;
  // not yet: the daemon sets no finder (no KEY lookup in its zones), so a
  // request's SIG(0) is a key failure; a key the caller gave the message verifies.
  dns_dnssec_sig0keyfinder_t find = sig0finder.load();
  qel_result_t r;
  if (view != nullptr && find != nullptr) {
    r = find(view, &sig.signer, sig.algorithm, sig.keyid, msg->mctx, &key);
    if (r != QEL_R_SUCCESS) {
      msg->sig0status = dns_tsigerror_badkey;
      return r;
    }
  } else if (msg->sig0key != nullptr) {
    dst_key_attach(msg->sig0key, &key);
  } else {
    msg->sig0status = dns_tsigerror_badkey;
    return DNS_R_KEYUNAUTHORIZED;
  }
  r = dns_dnssec_verifymessage(&source, msg, key);
  dst_key_free(&key);
  return r;
}

const dns_name_t *dns__msgsig_tsigsigner(const dns_tsigkey_t *key) {
  // A generated key (TKEY) speaks for its creator.
  if (key->generated && key->creator != nullptr) return key->creator;
  return &key->name;
}

void dns_dnssec_setsig0keyfinder(dns_dnssec_sig0keyfinder_t func) { sig0finder.store(func); }

qel_result_t dns_tsig_sign(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  dns_tsigkey_t *key = msg->tsigkey;
  REQUIRE(DNS_TSIGKEY_VALID(key));
  REQUIRE(msg->buffer != nullptr);
  bool response = (msg->flags & DNS_MESSAGEFLAG_QR) != 0;
  // The request's (or, in a stream, the previous message's) MAC.
  unsigned char qmacbuf[64];
  qel_region_t qmac{qmacbuf, 0};
  if (response && msg->querytsig != nullptr) {
    dns_rdata_t rd = DNS_RDATA_INIT;
    dns_rdata_any_tsig_t q;
    if (first_rdata(msg->querytsig, &rd) && dns_rdata_tostruct(&rd, &q, nullptr) == QEL_R_SUCCESS &&
        q.siglen <= sizeof(qmacbuf)) {
      if (q.siglen > 0) std::memcpy(qmacbuf, q.signature, q.siglen);  // an empty MAC has no bytes at all
      qmac.length = q.siglen;
    }
  }
  std::uint16_t error = response ? (std::uint16_t)(msg->querytsigstatus != 0 ? msg->querytsigstatus : msg->tsigstatus)
                                 : 0;
  bool timersonly = response && msg->tcp_continuation && qmac.length > 0;
  qel_region_t message;
  qel_buffer_usedregion(msg->buffer, &message);
  dns_tsig_record rec;
  qel_result_t r = dns_tsig_signwire(key, &message, &qmac, timersonly, error, now_adjusted(msg), &rec);
  if (r != QEL_R_SUCCESS) return r;
  // The record, uncompressed, at the end of the message.
  qel_buffer_t *b = msg->buffer;
  unsigned int rdlen = key->algorithm->length + 16 + rec.siglen + rec.otherlen;
  unsigned int need = key->name.length + 10 + rdlen;
  if (qel_buffer_availablelength(b) < need) return QEL_R_NOSPACE;
  qel_buffer_putmem(b, key->name.ndata, key->name.length);
  put16(b, dns_rdatatype_tsig);
  put16(b, dns_rdataclass_any);
  qel_buffer_putuint32(b, 0);
  put16(b, rdlen);
  unsigned char *rdata = qel_buffer_used(b);
  qel_buffer_putmem(b, key->algorithm->ndata, key->algorithm->length);
  qel_buffer_putuint48(b, rec.timesigned);
  put16(b, rec.fudge);
  put16(b, rec.siglen);
  qel_buffer_putmem(b, rec.signature, rec.siglen);
  put16(b, rec.originalid);
  put16(b, rec.error);
  put16(b, rec.otherlen);
  qel_buffer_putmem(b, rec.other, rec.otherlen);
  msg->counts[DNS_SECTION_ADDITIONAL]++;
  // Kept as the message's TSIG so that the next message of a stream, or the
  // reply's check, can take its MAC (dns_message_getquerytsig).
  dns_rdataset_t *set = nullptr;
  if (keep_set(msg, dns_rdatatype_tsig, rdata, rdlen, &set) == QEL_R_SUCCESS) {
    if (msg->tsig != nullptr && dns_rdataset_isassociated(msg->tsig)) dns_rdataset_disassociate(msg->tsig);
    msg->tsig = set;
  }
  return QEL_R_SUCCESS;
}

qel_result_t dns_tsig_verify(qel_buffer_t *source, dns_message_t *msg, dns_tsigkeyring_t *ring1,
                             dns_tsigkeyring_t *ring2) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  (void)source;  // the message keeps its own copy of the bytes (msg->saved)
  bool response = (msg->flags & DNS_MESSAGEFLAG_QR) != 0;
  msg->tsigstatus = 0;
  if (msg->tsig == nullptr) {
    if (msg->tsigkey == nullptr) return QEL_R_SUCCESS;
    // An unsigned message inside a signed stream: the next signed one covers it.
    if (msg->tcp_continuation && msg->tsigctx != nullptr) {
      qel_region_t all = msg->saved;
      return dns_tsig_streamadd(msg->tsigctx, &all);
    }
    return response ? DNS_R_EXPECTEDTSIG : QEL_R_SUCCESS;
  }
  dns_rdata_t rd = DNS_RDATA_INIT;
  dns_rdata_any_tsig_t tsig;
  if (!first_rdata(msg->tsig, &rd) || dns_rdata_tostruct(&rd, &tsig, nullptr) != QEL_R_SUCCESS) return DNS_R_FORMERR;
  const dns_name_t *keyname = msg->tsigname;
  if (keyname == nullptr) return DNS_R_FORMERR;

  dns_tsigkey_t *key = nullptr;
  if (msg->tsigkey != nullptr) {
    if (!dns_name_equal(keyname, &msg->tsigkey->name) || !dns_name_equal(&tsig.algorithm, msg->tsigkey->algorithm)) {
      msg->tsigstatus = dns_tsigerror_badkey;
      return DNS_R_TSIGVERIFYFAILURE;
    }
    dns_tsigkey_attach(msg->tsigkey, &key);
  } else {
    if (response) return DNS_R_UNEXPECTEDTSIG;
    // A request: the static ring first, then the dynamic one.
    qel_result_t fr = dns_tsigkey_find(&key, keyname, &tsig.algorithm, ring1);
    if (fr != QEL_R_SUCCESS) fr = dns_tsigkey_find(&key, keyname, &tsig.algorithm, ring2);
    if (fr != QEL_R_SUCCESS) {
      msg->tsigstatus = dns_tsigerror_badkey;
      // A key without a secret, so that the BADKEY answer names the key.
      dns_tsigkey_t *dummy = nullptr;
      if (dns_tsig_algtodst(&tsig.algorithm) != 0 &&
          dns_tsig__keystub(keyname, &tsig.algorithm, msg->mctx, &dummy) == QEL_R_SUCCESS) {
        msg->tsigkey = dummy;
      }
      return DNS_R_TSIGVERIFYFAILURE;
    }
    dns_tsigkey_attach(key, &msg->tsigkey);
  }

  std::vector<unsigned char> data;
  qel_result_t r;
  try {
    if (!unsigned_bytes(msg, true, tsig.originalid, &data)) {
      dns_tsigkey_detach(&key);
      return DNS_R_FORMERR;
    }
  } catch (const std::bad_alloc &) {
    dns_tsigkey_detach(&key);
    return QEL_R_NOMEMORY;
  }
  unsigned char qmacbuf[64];
  qel_region_t qmac{qmacbuf, 0};
  bool timersonly = msg->tsigctx != nullptr;
  if (response && msg->tsigctx == nullptr) {
    dns_rdata_t qrd = DNS_RDATA_INIT;
    dns_rdata_any_tsig_t q;
    if (!first_rdata(msg->querytsig, &qrd) || dns_rdata_tostruct(&qrd, &q, nullptr) != QEL_R_SUCCESS ||
        q.siglen > sizeof(qmacbuf)) {
      dns_tsigkey_detach(&key);
      return DNS_R_UNEXPECTEDTSIG;
    }
    if (q.siglen > 0) std::memcpy(qmacbuf, q.signature, q.siglen);  // an empty MAC has no bytes at all
    qmac.length = q.siglen;
  }
  qel_region_t m{data.data(), (unsigned int)data.size()};
  std::uint16_t te = 0;
  r = dns_tsig_verifywire(key, &m, &qmac, timersonly, response, tsig.timesigned, tsig.fudge, tsig.error,
                          tsig.signature, tsig.siglen, tsig.other, tsig.otherlen, now_adjusted(msg), &msg->tsigctx,
                          &te);
  msg->tsigstatus = te;
  // A good reply starts the running context the next message of a stream uses.
  if (r == QEL_R_SUCCESS && response) (void)dns_tsig_streamstart(key, tsig.signature, tsig.siglen, &msg->tsigctx);
  dns_tsigkey_detach(&key);
  return r;
}

// --- SIG(0) ---

qel_result_t dns_dnssec_signmessage(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && msg->sig0key != nullptr && msg->buffer != nullptr);
  bool response = (msg->flags & DNS_MESSAGEFLAG_QR) != 0;
  qel_region_t data;
  qel_buffer_usedregion(msg->buffer, &data);
  qel_region_t request = response ? msg->query : qel_region_t{nullptr, 0};
  std::vector<unsigned char> copy(data.base, data.base + data.length);  // the buffer grows below
  qel_region_t d{copy.data(), (unsigned int)copy.size()};
  qel_buffer_t *b = msg->buffer;
  if (qel_buffer_availablelength(b) < 11) return QEL_R_NOSPACE;
  unsigned char *rrstart = qel_buffer_used(b);
  qel_buffer_putuint8(b, 0);  // the root
  put16(b, dns_rdatatype_sig);
  put16(b, dns_rdataclass_any);
  qel_buffer_putuint32(b, 0);
  unsigned char *lenp = qel_buffer_used(b);
  put16(b, 0);
  dns_rdata_t sig = DNS_RDATA_INIT;
  unsigned int before = qel_buffer_usedlength(b);
  qel_result_t r = dns_dnssec_signwire(&d, &request, msg->sig0key, now_adjusted(msg), msg->mctx, b, &sig);
  if (r != QEL_R_SUCCESS) {
    qel_buffer_setused(b, (unsigned int)(rrstart - qel_buffer_base(b)));
    return r;
  }
  unsigned int rdlen = qel_buffer_usedlength(b) - before;
  lenp[0] = (unsigned char)(rdlen >> 8);
  lenp[1] = (unsigned char)rdlen;
  msg->counts[DNS_SECTION_ADDITIONAL]++;
  dns_rdataset_t *set = nullptr;
  if (keep_set(msg, dns_rdatatype_sig, sig.data, sig.length, &set) == QEL_R_SUCCESS) {
    if (msg->sig0 != nullptr && dns_rdataset_isassociated(msg->sig0)) dns_rdataset_disassociate(msg->sig0);
    msg->sig0 = set;
  }
  return QEL_R_SUCCESS;
}

qel_result_t dns_dnssec_verifymessage(qel_buffer_t *source, dns_message_t *msg, dst_key_t *key) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && key != nullptr);
  (void)source;
  bool response = (msg->flags & DNS_MESSAGEFLAG_QR) != 0;
  msg->sig0status = 0;
  dns_rdata_t rd = DNS_RDATA_INIT;
  if (!first_rdata(msg->sig0, &rd)) return DNS_R_SIGINVALID;
  std::vector<unsigned char> data;
  try {
    if (!unsigned_bytes(msg, false, 0, &data)) return DNS_R_FORMERR;
  } catch (const std::bad_alloc &) {
    return QEL_R_NOMEMORY;
  }
  qel_region_t d{data.data(), (unsigned int)data.size()};
  qel_region_t request = response ? msg->query : qel_region_t{nullptr, 0};
  qel_result_t r = dns_dnssec_verifywire(&d, &request, &rd, key, now_adjusted(msg), msg->mctx);
  if (r == DNS_R_SIGEXPIRED || r == DNS_R_SIGFUTURE) msg->sig0status = dns_tsigerror_badtime;
  else if (r != QEL_R_SUCCESS) msg->sig0status = dns_tsigerror_badsig;
  return r;
}
