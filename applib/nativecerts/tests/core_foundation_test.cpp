#include <gtest/gtest.h>

#include "applib/nativecerts/mac/core_foundation_ext_util.h"
#include "applib/nativecerts/tests/standins/standin_corefoundation.h"

namespace app::nativecerts::mac {
namespace {

using quill::util::IllegalStateException;

// Checks the balance of every test built on it: what a test creates it must also release before
// its body ends, since TearDown compares the counters with the values SetUp stored. Differences
// are used because the counters are not set to zero here.
class CoreFoundationStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    standin_cf_set_true_byte(1);
    live_ = standin_cf_live();
    overReleases_ = standin_cf_over_releases();
  }
  void TearDown() override {
    EXPECT_EQ(standin_cf_live(), live_) << "an owned object was not released";
    EXPECT_EQ(standin_cf_over_releases(), overReleases_) << "an object was released once too often";
  }
  // Must stay declared before `util`, which is constructed from it.
  CoreFoundationExt cf{COREFOUNDATION_STANDIN};
  CoreFoundationExtUtil util{cf};

 private:
  int live_ = 0, overReleases_ = 0;
};

// Gives the message of what `f` throws, or "no failure", so a throw that does not happen shows up
// as a text mismatch. Exceptions not derived from std::exception pass through.
template <class F>
std::string failureOf(F&& f) {
  try {
    f();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "no failure";
}

TEST_F(CoreFoundationStandIn, TypeIdentifiersAndTheBooleanAreReadOnce) {
  const auto string = util.createString("x");
  for (int i = 0; i < 5; ++i) util.requireType(string, cf.stringTypeId());
  util.release(string);
  // Five rounds of type checks do not multiply these totals, because the identifiers are kept
  // after the first use.
  EXPECT_EQ(standin_cf_type_id_calls(), 6);
  EXPECT_EQ(standin_cf_boolean_get_value_calls(), 1);
  EXPECT_NE(cf.kCFBooleanTrue(), nullptr);
  EXPECT_NE(cf.kCFTypeArrayCallBacks(), cf.kCFTypeDictionaryKeyCallBacks());
}

// The native Boolean is a whole byte, so success must be tested as "not zero"; a comparison with 1
// would pass the first round and fail for 2 and 255.
TEST_F(CoreFoundationStandIn, BooleanResultsAreTrueForAnyNonZeroByte) {
  const auto a = util.createString("same"), b = util.createString("same"), c = util.createString("other");
  const auto seven = standin_cf_number(7);
  for (const uint8_t byte : {1, 2, 255}) {
    standin_cf_set_true_byte(byte);
    EXPECT_TRUE(util.equal(a, b)) << int(byte);
    EXPECT_EQ(util.stringValue(a), "same");
    EXPECT_EQ(util.longValue(seven), 7);
  }
  // The byte is still 255 here, which shows that a negative answer is unaffected by it.
  EXPECT_FALSE(util.equal(a, c));
  for (const auto o : {a, b, c, seven}) util.release(o);
}

TEST_F(CoreFoundationStandIn, PresenceTypeAndIndexFailures) {
  const auto first = util.createString("a"), second = util.createString("b"), third = util.createString("c");
  const auto array = util.createArray({first, second, third});
  const auto dictionary = util.createDictionary({});
  // The identifiers are known only at run time, so the expected messages are put together from
  // them.
  const std::string arrayId = std::to_string(cf.arrayTypeId()), dictionaryId = std::to_string(cf.dictionaryTypeId());
  EXPECT_EQ(util.requireNonNull(array), array);
  EXPECT_EQ(failureOf([&] { util.requireNonNull(nullptr); }), "The native framework returned a null object");
  EXPECT_EQ(failureOf([&] { util.requireType(array, cf.dictionaryTypeId()); }),
            "Expected CFTypeID " + dictionaryId + ", got " + arrayId);
  EXPECT_EQ(failureOf([&] { util.requireType(nullptr, cf.arrayTypeId()); }),
            "The native framework returned a null object");
  // With three elements the valid indexes are 0 to 2; both the count itself and a negative index
  // are refused with the count in the message.
  EXPECT_EQ(failureOf([&] { util.getValueAtIndex(array, 3); }), "Array index 3, count 3");
  EXPECT_EQ(failureOf([&] { util.getValueAtIndex(array, -1); }), "Array index -1, count 3");
  EXPECT_EQ(util.getValueAtIndex(array, 2), third);
  // The type is checked before the index: index 0 of an empty dictionary is reported as a wrong
  // type and not as out of range.
  EXPECT_EQ(failureOf([&] { util.getValueAtIndex(dictionary, 0); }),
            "Expected CFTypeID " + arrayId + ", got " + dictionaryId);
  EXPECT_THROW(util.getValueAtIndex(dictionary, 0), quill::util::TypeErrorException);
  EXPECT_THROW(util.getValueAtIndex(array, 3), quill::util::IndexOutOfBoundsException);
  // An absent key is an ordinary result and gives null, unlike a null container or element.
  EXPECT_EQ(util.getValue(dictionary, first), nullptr);
  EXPECT_EQ(failureOf([&] { util.getDescription(nullptr); }), "The native framework returned a null object");
  EXPECT_THROW(util.createArray({first, nullptr}), NullReferenceException);
  util.release(nullptr);  // nothing to release, no call
  for (const auto o : {array, dictionary, first, second, third}) util.release(o);
}

TEST_F(CoreFoundationStandIn, ValuesComeBackUnchanged) {
  // The last text takes 10 bytes in UTF-8 but 7 UTF-16 units, the lock sign being a surrogate
  // pair, so a buffer sized by units alone would cut it short.
  for (const std::string text : {"", "plain", "caf\xc3\xa9 \xf0\x9f\x94\x92"}) {
    const auto string = util.createString(text);
    EXPECT_EQ(util.stringValue(string), text);
    util.release(string);
  }
  // The lengths are explicit because "a\0b" contains a zero byte, at which a C string would end.
  const auto empty = standin_cf_data("", 0), bytes = standin_cf_data("a\0b", 3);
  EXPECT_EQ(util.getBytes(empty), "");
  EXPECT_EQ(util.getBytes(bytes), std::string("a\0b", 3));
  // 2 to the power 40 does not fit in 32 bits, so a narrower read would change it. The odd number
  // makes the native read report failure, which must become an exception.
  const auto big = standin_cf_number(int64_t{1} << 40), odd = standin_cf_unrepresentable_number();
  EXPECT_EQ(util.longValue(big), int64_t{1} << 40);
  EXPECT_EQ(failureOf([&] { util.longValue(odd); }), "CFNumberGetValue failed");
  for (const auto o : {empty, bytes, big, odd}) util.release(o);
}

TEST_F(CoreFoundationStandIn, ContainersHoldTheirOwnReferences) {
  const auto key = util.createString("key"), value = util.createString("value");
  const auto array = util.createArray({value});
  const auto dictionary = util.createDictionary({{key, value}});
  // The test gives up its own references first; the values read below live only through the
  // containers.
  util.release(key);
  util.release(value);
  // The element is borrowed from the array. Releasing it would be counted as one release too many
  // in TearDown.
  EXPECT_EQ(util.stringValue(util.getValueAtIndex(array, 0)), "value");
  // A separately created key finds the entry, so the lookup goes by content.
  const auto lookup = util.createString("key");
  EXPECT_EQ(util.stringValue(util.getValue(dictionary, lookup)), "value");
  EXPECT_EQ(util.getDictionaryCount(dictionary), 1);
  const auto emptyArray = util.createArray({});
  const auto emptyDictionary = util.createDictionary({});
  EXPECT_EQ(util.getArrayCount(emptyArray), 0);
  EXPECT_EQ(util.getDictionaryCount(emptyDictionary), 0);
  for (const auto o : {array, dictionary, lookup, emptyArray, emptyDictionary}) util.release(o);
}

TEST_F(CoreFoundationStandIn, ErrorsAndDescriptionsReleaseTheirCopies) {
  const auto error = standin_cf_error("NSOSStatusErrorDomain", -67843, "The certificate was not trusted.");
  EXPECT_EQ(util.toError(error),
            (CoreFoundationExt::Error{"NSOSStatusErrorDomain", -67843, "The certificate was not trusted."}));
  // Reading the domain and description must leave the error with just the reference the test
  // holds.
  EXPECT_EQ(standin_cf_refs(error), 1);
  util.release(error);
  const auto array = util.createArray({});
  EXPECT_EQ(util.getDescription(array), "<array of 0>");
  util.release(array);
  const auto notAnError = util.createString("x");
  // Searching backwards from position 0 can match only at the start, so this compares the prefix
  // and leaves the identifiers open.
  EXPECT_EQ(failureOf([&] { util.toError(notAnError); }).rfind("Expected CFTypeID ", 0), 0u);
  util.release(notAnError);
}

TEST(CoreFoundationError, TextFormEqualityAndHash) {
  using E = CoreFoundationExt::Error;
  // An absent domain or description prints as null, and a quote inside the description is not
  // escaped.
  EXPECT_EQ(toString(E{std::nullopt, 0, std::nullopt}), "Error{domain=null, code=0, description='null'}");
  EXPECT_EQ(toString(E{"NSOSStatusErrorDomain", -1, "a'b"}),
            "Error{domain=NSOSStatusErrorDomain, code=-1, description='a'b'}");
  // An absent domain differs from an empty one, in equality as well as in text: "domain=null"
  // against "domain=".
  EXPECT_NE((E{std::nullopt, 1, "d"}), (E{"", 1, "d"}));
  EXPECT_NE(toString(E{std::nullopt, 1, "d"}), toString(E{"", 1, "d"}));
  EXPECT_EQ((E{"x", 2, "d"}), (E{"x", 2, "d"}));
  EXPECT_EQ(CoreFoundationErrorHash{}(E{"x", 2, "d"}), CoreFoundationErrorHash{}(E{"x", 2, "d"}));
}

// The first use binds all symbols, so it fails over CFErrorCopyDescription although only an array
// type was asked for. Later uses report the binding as unavailable and no longer name the symbol.
TEST(CoreFoundationBinding, AMissingSymbolFailsTheFirstUseAndEveryLaterOneWithoutRetrying) {
  CoreFoundationExt cf(COREFOUNDATION_STANDIN_WITHOUT_ERROR_DESCRIPTION);
  try {
    cf.arrayTypeId();  // a kept value starts the initialisation too
    FAIL();
  } catch (const UnresolvedSymbolError& error) {
    EXPECT_EQ(std::string(error.what()),
              std::string("Native symbol 'CFErrorCopyDescription' not found in ") +
                  COREFOUNDATION_STANDIN_WITHOUT_ERROR_DESCRIPTION);
  }
  EXPECT_THROW(cf.CFRelease(nullptr), BindingUnavailableError);
}

// Initialisation reads kCFBooleanTrue back as a check on the binding itself. The null argument
// does no harm, since the check throws before the requested function is reached.
TEST(CoreFoundationBinding, ABooleanTrueThatReadsFalseFailsTheInitialisation) {
  CoreFoundationExt cf(COREFOUNDATION_STANDIN_TRUE_READS_FALSE);
  try {
    cf.CFGetTypeID(nullptr);
    FAIL();
  } catch (const IllegalStateException& error) {
    EXPECT_STREQ(error.what(), "Expected kCFBooleanTrue to be true, but got false");
  }
  EXPECT_THROW(cf.kCFBooleanTrue(), BindingUnavailableError);
}

}  // namespace
}  // namespace app::nativecerts::mac
