#include "exchange/order_failures.h"

#include "exchange/answer_fields.h"
#include "platform/text.h"

namespace varnel::exchange {

std::string nothing_sent(const std::string& text) { return without_final_stop(text) + ". Nothing was sent."; }

void fail_order_shape(std::string_view what) { throw NothingSent(market::shape_sentence(what) + " Nothing was sent."); }

}  // namespace varnel::exchange
