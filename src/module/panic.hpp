// Internal failures. Python-free, so that cores can raise them; every entry point from Python turns one into
// the module's InternalError (a BaseException) carrying the text.
#pragma once

#include <stdexcept>

namespace qm {

class Panic : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace qm
