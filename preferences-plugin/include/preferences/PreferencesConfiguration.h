// Which group the preferences plugin keeps the page's keys in.
#pragma once

#include <string>

namespace preferences {

struct PreferencesConfiguration {
  // A named group prefixes every key with its name and "."; the legacy native storage kept keys
  // exactly as named, so it sees the whole application store (named groups' keys included).
  class Group {
   public:
    enum class Kind { named, legacyNativeStorage };

    static Group named(std::string name) { return Group(Kind::named, std::move(name)); }
    static Group legacyNativeStorage() { return Group(Kind::legacyNativeStorage, {}); }

    Kind kind() const { return kind_; }
    // Empty for the legacy native storage.
    const std::string& name() const { return name_; }
    // The name and "." for a named group; the name writes "%" and "." as "%25" and "%2E", so that no
    // group's keys begin with another group's prefix ("a." against "a%2Eb.", "." against "%2E%2E.").
    // A name without either character is its own prefix. Empty for the legacy native storage.
    std::string keyPrefix() const {
      if (kind_ != Kind::named) return {};
      std::string prefix;
      for (char c : name_) {
        if (c == '%') prefix += "%25";
        else if (c == '.') prefix += "%2E";
        else prefix += c;
      }
      return prefix + ".";
    }

    bool operator==(const Group&) const = default;

   private:
    Group(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
    Kind kind_;
    std::string name_;
  };

  static constexpr const char* kDefaultGroupName = "HalvioStorage";

  Group group = Group::named(kDefaultGroupName);
};

}  // namespace preferences
