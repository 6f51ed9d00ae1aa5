// Which group the preferences plugin keeps the page's keys in.
#pragma once

#include <string>

namespace preferences {

struct PreferencesConfiguration {
  // A named group prefixes every key with its name and "."; the legacy native storage kept keys
  // exactly as named.
  class Group {
   public:
    enum class Kind { named, legacyNativeStorage };

    static Group named(std::string name) { return Group(Kind::named, std::move(name)); }
    static Group legacyNativeStorage() { return Group(Kind::legacyNativeStorage, {}); }

    Kind kind() const { return kind_; }
    // Empty for the legacy native storage.
    const std::string& name() const { return name_; }
    std::string keyPrefix() const { return kind_ == Kind::named ? name_ + "." : std::string(); }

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
