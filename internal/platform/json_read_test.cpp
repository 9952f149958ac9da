// The reader of outside JSON: its bounds, refused before any tree is built, and the streamed
// lists.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/platform/json.hpp"

namespace vendaro::platform {
namespace {

// Builds depth opening brackets and then as many closing ones, so Nested(3) gives "[[[]]]" and the
// nesting level equals depth.
std::string Nested(size_t depth, char open = '[', char close = ']') {
  return std::string(depth, open) + std::string(depth, close);
}

// Nests depth objects, each under the key "a", around a single 1; for example, DeepObject(2) gives
// {"a":{"a":1}}.
std::string DeepObject(size_t depth) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += R"({"a":)";
  s += "1";
  return s + std::string(depth, '}');
}

TEST(JsonReadTest, BoundsAreCheckedBeforeAnyTreeIsBuilt) {
  // small allows 64 bytes of text and at most four items in any one list or object.
  const JsonBounds small{.max_bytes = 64, .max_items = 4};
  // Short lists, but more values than the whole tree may hold.
  const JsonBounds total{.max_bytes = 64, .max_items = 4, .max_values = 5};
  // six leaves bytes and items at their defaults and caps only the values in the whole tree. By
  // the cases below, [[1,2],[3,4]] counts as six values.
  const JsonBounds six{.max_values = 6};
  struct Case {
    std::string name, text;
    JsonBounds bounds;
    // When this is set, the tree reader, the streamed reader and the typed decoder must all refuse
    // with this same error.
    const Error* want;  // null: accepted
  };
  const std::vector<Case> cases = {
      {"deepest accepted array", Nested(kMaxJsonDepth), {}, nullptr},
      {"array one level too deep", Nested(kMaxJsonDepth + 1), {}, &ErrJsonTooDeep()},
      {"200,000 nested arrays", Nested(200000), {}, &ErrJsonTooDeep()},
      {"nested objects", DeepObject(100000), {}, &ErrJsonTooDeep()},
      {"nesting under a key never read", R"({"x":)" + Nested(100000) + "}", {}, &ErrJsonTooDeep()},
      {"unclosed nesting", std::string(100000, '['), {}, &ErrJsonTooDeep()},
      {"brackets inside strings", R"([")" + std::string(1000, '[') + R"(\"[["])", {}, nullptr},
      {"four items", "[1,2,3,4]", small, nullptr},
      {"five items", "[1,2,3,4,5]", small, &ErrJsonTooManyItems()},
      {"five members", R"({"a":1,"b":2,"c":3,"d":4,"e":5})", small, &ErrJsonTooManyItems()},
      {"commas in strings", R"(["a,b,c,d,e,f"])", small, nullptr},
      {"inner list too long", R"([[1,2,3,4,5]])", small, &ErrJsonTooManyItems()},
      {"text too long", "\"" + std::string(80, 'x') + "\"", small, &ErrJsonTooLarge()},
      {"values in all at the bound", "[[1,2],[3]]", total, nullptr},
      {"values in all past the bound", "[[1,2],[3,4]]", total, &ErrJsonTooManyItems()},
      {"empty objects past the bound", "[{},{},{}]", total, &ErrJsonTooManyItems()},
      {"six values in all", "[[1,2],[3,4]]", six, nullptr},
      {"seven values in all", "[[1,2],[3,4,5]]", six, &ErrJsonTooManyItems()},
      {"members and lists in all", R"({"a":[1,2],"b":[3,4],"c":5})", six, &ErrJsonTooManyItems()},
      {"separators in strings", R"(["a,b,c,d,e,f,g,h"])", six, nullptr},
  };
  for (const auto& c : cases) {
    // The streamed reader gets no list path and a sink that accepts everything, so only a bound
    // can make it fail.
    auto tree = ParseJson(c.text, c.bounds);
    std::optional<Error> item_error;
    auto streamed = ParseJsonItems(
        c.text, c.bounds, {}, {}, [](const std::string&, const Json&) { return Ok(); }, item_error);
    if (c.want == nullptr) {
      EXPECT_TRUE(tree) << c.name << ": " << tree.error().What();
      EXPECT_TRUE(streamed) << c.name << ": " << streamed.error().What();
      continue;
    }
    ASSERT_FALSE(tree) << c.name;
    // The tree's error is matched by identity through Is; the streamed and decoded errors are
    // matched only by message text.
    EXPECT_TRUE(Is(tree.error(), *c.want)) << c.name << ": " << tree.error().What();
    ASSERT_FALSE(streamed) << c.name;
    EXPECT_EQ(streamed.error().What(), c.want->What()) << c.name;
    std::vector<int> list;
    // Decoding into vector<int> must report the bound's error, even for texts whose shape could
    // not fill that list anyway.
    auto st = DecodeJson(c.text, list, c.bounds);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().What(), c.want->What()) << c.name;
  }
  // The message is pinned here because the checks above compare other readers' errors by What
  // alone.
  EXPECT_EQ(ErrJsonTooDeep().What(), "json: nested too deeply");
}

TEST(JsonReadTest, StreamedElementsAreHandedOutAndDropped) {
  // Only the members under "apps" go to the sink. "schema" is kept whole, and "skip" and "apps2"
  // appear in neither the sink's calls nor the rest.
  const std::string text =
      R"({"skip":[1,2],"schema":3,"apps":{"a":{"n":[1]},"b":2,"c":null},"apps2":{"x":1}})";
  std::vector<std::string> seen;
  std::optional<Error> item_error;
  auto rest = ParseJsonItems(
      text, {}, {"apps"}, {"schema"},
      [&](const std::string& key, const Json& item) {
        seen.push_back(key + "=" + DumpJson(item));
        return Ok();
      },
      item_error);
  ASSERT_TRUE(rest) << rest.error().What();
  EXPECT_FALSE(item_error);
  EXPECT_EQ(seen, (std::vector<std::string>{R"(a={"n":[1]})", "b=2", "c=null"}));
  // The streamed members are taken out of the returned tree, leaving "apps" as an empty object.
  EXPECT_EQ(DumpJson(*rest), R"({"schema":3,"apps":{}})");

  // A list two keys down; the first failure of the sink is kept and ends the calls.
  seen.clear();
  // The path {"hits","hits"} reaches the inner list, not the outer key of the same name. The sink
  // fails on [2], so {"i":3} is never handed out.
  rest = ParseJsonItems(R"({"hits":{"total":2,"hits":[{"i":1},[2],{"i":3}]}})", {},
                        {"hits", "hits"}, {},
                        [&](const std::string& key, const Json& item) -> Status {
                          seen.push_back(key + DumpJson(item));
                          if (item.is_array()) return Fail("not an object");
                          return Ok();
                        },
                        item_error);
  // The sink's failure does not fail the call; it shows up only in item_error.
  ASSERT_TRUE(rest) << rest.error().What();
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"i":1})", "[2]"}));
  ASSERT_TRUE(item_error);
  EXPECT_EQ(item_error->What(), "not an object");
  // The list is emptied in the rest even though the sink stopped partway.
  EXPECT_EQ(DumpJson(*rest), R"({"hits":{"total":2,"hits":[]}})");
}

TEST(JsonReadTest, ListsDecodeItemByItemAndObjectsKeepTheLastOfRepeatedKeys) {
  std::vector<std::vector<int>> lists;
  ASSERT_TRUE(DecodeJsonList("[[1],[],null,[2,3]]", lists, {}));
  // A null item decodes as an empty inner list.
  EXPECT_EQ(lists, (std::vector<std::vector<int>>{{1}, {}, {}, {2, 3}}));
  // A null document also succeeds and leaves lists empty, clearing what the previous call put
  // there.
  ASSERT_TRUE(DecodeJsonList("null", lists, {}));
  EXPECT_TRUE(lists.empty());
  auto st = DecodeJsonList(R"({"a":[1]})", lists, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "json: cannot unmarshal object into value of type array");
  EXPECT_FALSE(DecodeJsonList("[[1],[", lists, {}));

  // Past a few members an object is indexed; both ways keep the first place, the last value.
  for (int n : {3, 40}) {
    std::string text = "{";
    // The keys k0 to k(n-1) are followed by a repeat of k1 holding "last". n=3 stays small, while
    // n=40 goes past the point where the object is indexed.
    for (int i = 0; i < n; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    text += R"("k1":"last"})";
    auto j = ParseJson(text);
    ASSERT_TRUE(j) << j.error().What();
    // The repeated key adds no member, so the size stays n.
    EXPECT_EQ(j->size(), static_cast<size_t>(n));
    EXPECT_EQ((*j)["k1"], "last");
    // The second member in order holds "last": the first place is kept and the last value wins.
    EXPECT_EQ(std::next(j->begin())->get<std::string>(), "last");
  }
}

}  // namespace
}  // namespace vendaro::platform
