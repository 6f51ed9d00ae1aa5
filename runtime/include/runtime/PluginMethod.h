// One entry of a plugin's method table as the page sees it: a name and how the call is answered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace runtime {

enum class ReturnType {
  Promise,   // answered once; the first answer settles it
  Callback,  // answered while kept alive; the page passes a callback
};

// "promise" or "callback", the texts of the page-side plugin headers.
std::string_view toString(ReturnType type);
std::optional<ReturnType> returnTypeFromString(std::string_view text);

struct PluginMethod {
  std::string name;
  ReturnType returnType = ReturnType::Promise;

  bool operator==(const PluginMethod&) const = default;
};

}  // namespace runtime
