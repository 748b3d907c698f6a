/*
 * Follows cause pointers inward until null, appending each lower message to the outer one.
 */
#include "base/error.hpp"

namespace quillmere::base {

std::string Error::chain() const {
    std::string out = message_;
    for (const Error* e = cause(); e != nullptr; e = e->cause()) {
        out += ": ";
        out += e->message();
    }
    return out;
}

}  // namespace quillmere::base
