// answer_order.h: which words of a record a configuration operation leaves
// in host order and which in network order when it returns, as the record
// catalogue (format/record_catalogue.h, Field::answer) states it.
//
// Most operations hand their record back in host order, but the remote
// store record (remote_id, crl_timer), the issuer map (iss_param) and the
// certificate-store type leave those words in network order themselves.
// The daemon sends every answer in network order and `vzcfg --db` shows
// every answer in host order, so each turns only the words that are not
// yet in the order it needs. Both read the rule from here.
#ifndef VZ_TOOLS_COMMON_ANSWER_ORDER_H_
#define VZ_TOOLS_COMMON_ANSWER_ORDER_H_

#include <cstdint>

namespace vztools {

// The daemon's side: turns to network order the words of a record of
// request kind kind that the operation left in host order. The operation's
// other words are in network order already; a kind without a row is left
// as it is.
void answer_to_network(uint32_t kind, void *rec);

// The direct side: turns to host order the words of a record of request
// kind kind that the operation left in network order.
void answer_to_host(uint32_t kind, void *rec);

}  // namespace vztools

#endif  // VZ_TOOLS_COMMON_ANSWER_ORDER_H_
