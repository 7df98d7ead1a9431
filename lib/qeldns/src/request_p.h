// Request manager internals shared with its fuzz target.
#pragma once

// Whether reply (as received) answers query (as sent): QR set, the same
// opcode and question (zone) section, names compared without regard to case.
bool dns__request_answers(const unsigned char *query, unsigned int querylen, const unsigned char *reply,
                          unsigned int replylen);
