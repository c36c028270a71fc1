/*
 * Builds the full text of an error by walking its causes.
 */
#include "support/error.hpp"

namespace ostrel {

std::string Error::full() const {
  std::string out = message_;
  for (const Error* e = cause(); e; e = e->cause()) {
    out += ": ";
    out += e->message();
  }
  return out;
}

}  // namespace ostrel
