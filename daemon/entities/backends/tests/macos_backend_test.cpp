// The macOS keychain back end over a stand-in of the Security framework with its status codes.

#include "backend_test_support.h"

#include "daemon/entities/backends/macos_backend.h"

namespace app::keychain::testing {
namespace {

using app::logger::Level;

// Generic-password items by (service, account), as the framework keeps them.
class InMemorySecurity final : public MacOsKeychainLibrary {
 public:
  struct Entry {
    std::string account;
    std::string data;
  };
  int32_t findGenericPassword(const std::string& service, const std::string& account, std::optional<std::string>* password,
                              Item* item) override {
    ++calls;
    for (auto& [key, entry] : items) {
      if (key.first == service && entry->account == account) {
        if (password) *password = entry->data;
        *item = entry;
        return 0;
      }
    }
    return kErrSecItemNotFound;
  }
  int32_t addGenericPassword(const std::string& service, const std::string& account, const std::string& password) override {
    ++calls;
    items[{service, account}] = std::make_shared<Entry>(Entry{account, password});
    return 0;
  }
  int32_t itemModifyContent(const Item& item, uint32_t tag, const std::string& attribute, const std::string& data) override {
    ++calls;
    if (tag != kAccountAttributeTag) return -50;  // errSecParam
    auto* entry = static_cast<Entry*>(item.get());
    entry->account = attribute;
    entry->data = data;
    return 0;
  }
  int32_t itemDelete(const Item& item) override {
    ++calls;
    for (auto it = items.begin(); it != items.end(); ++it) {
      if (it->second == item) {
        items.erase(it);
        return 0;
      }
    }
    return kErrSecItemNotFound;
  }
  std::map<std::pair<std::string, std::string>, std::shared_ptr<Entry>> items;
  int calls = 0;
};

TEST(MacosKeychainBackend, ItemsAreAddedUpdatedInPlaceAndDeleted) {
  CapturedLog log;
  auto security = std::make_shared<InMemorySecurity>();
  MacosKeychainBackend backend(security, true);
  EXPECT_EQ(backend.getName(), "macos-system");
  EXPECT_TRUE(backend.isAvailable());
  EXPECT_EQ(backend.getPassword("Velmora: AuthN", "u"), std::nullopt);
  backend.setPassword("Velmora: AuthN", "u", "v1");
  backend.setPassword("Velmora: AuthN", "u", "v2 ünï");
  EXPECT_EQ(security->items.size(), 1u);  // changed in place, not a second item
  EXPECT_EQ(backend.getPassword("Velmora: AuthN", "u"), std::optional<std::string>("v2 ünï"));
  backend.setPassword("Velmora: AuthN", "u", "");
  EXPECT_TRUE(security->items.empty());
  const int before = security->calls;
  backend.setPassword("Velmora: AuthN", "nobody", "");
  EXPECT_EQ(security->calls, before + 1);  // only the find
  EXPECT_TRUE(log.messages(Level::ERROR).empty());  // a missing item is no error
}

TEST(MacosKeychainBackend, WithoutTheFrameworkEveryCallAnswersUnimplemented) {
  CapturedLog log;
  MacosKeychainBackend backend(false);
  EXPECT_EQ(log.messages(Level::ERROR), std::vector<std::string>{"Failed to load Security Framework"});
  EXPECT_FALSE(backend.isAvailable());
  EXPECT_EQ(backend.getPassword("s", "a"), std::nullopt);
  backend.setPassword("s", "a", "x");
  EXPECT_EQ(log.messages(Level::ERROR),
            (std::vector<std::string>{"Failed to load Security Framework", "find: -4", "find (for save): -4", "save (new): -4"}));
}

}  // namespace
}  // namespace app::keychain::testing
