#include "core/runtime.h"

#include <cxxabi.h>
#include <memory>
#include <typeinfo>

namespace alpha::detail {

std::string describe_exception_kind(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : mangled;
}

}  // namespace alpha::detail
