// The JSON value: one error type for every library failure, documents built from tagged
// initializers, and copies of deeply nested documents on a small stack.
#include "base/json.h"
#include "small-stack.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// The message of the common_json_error that fn raises ("<none>" / "<other>" otherwise).
std::string json_error_of(const std::function<void()> & fn) {
    // The two markers in angle brackets are ordinary results, so a case that expects a message
    // also fails readably when nothing is thrown or when another exception type escapes from the
    // library.
    try {
        fn();
    } catch (const common_json_error & e) {
        return e.what();
    } catch (...) {
        return "<other>";
    }
    return "<none>";
}

}   // namespace

TEST(CommonJson, LibraryFailuresArriveAsCommonJsonErrorWithTheLibraryText) {
    struct error_case {
        const char * name;
        std::function<void()> fn;
        std::string want;
    };
    // Several cases capture this document by reference, so it has to outlive the loop that runs
    // them.
    const common_json obj = common_json::parse(R"({"n": 1, "s": "x"})");
    // The columns in the messages count from 1: in {"a": 1,} the closing brace is character 9, and
    // in "[1] // c" the first slash is character 5. The byte index in the UTF-8 message counts
    // from 0, so the 0xFF after "a" is at index 1.
    const error_case cases[] = {
        {"parse", [] { common_json::parse("{\"a\": 1,}"); },
         "[json.exception.parse_error.101] parse error at line 1, column 9: syntax error while parsing object key - "
         "unexpected '}'; expected string literal"},
        {"comments are refused", [] { common_json::parse("[1] // c"); },
         "[json.exception.parse_error.101] parse error at line 1, column 5: syntax error while parsing value - "
         "invalid literal; last read: '1] /'; expected end of input"},
        {"wrong type", [&] { (void) obj.at("n").get<std::string>(); },
         "[json.exception.type_error.302] type must be string, but is number"},
        {"wrong type through get_string", [&] { (void) common_json(obj.at("n")).get_string(); },
         "[json.exception.type_error.302] type must be string, but is number"},
        {"missing key", [&] { (void) obj.at("missing"); }, "[json.exception.out_of_range.403] key 'missing' not found"},
        {"push_back on an object",
         [] {
             common_json o = common_json::empty_object();
             o.push_back_init(1);
         },
         "[json.exception.type_error.308] cannot use push_back() with object"},
        {"array index", [] { (void) common_json::parse("[1]").at(3); },
         "[json.exception.out_of_range.401] array index 3 is out of range"},
        {"invalid UTF-8 when serialising", [] { (void) common_json::from_string("a\xff").dump(); },
         "[json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(json_error_of(c.fn), c.want);
    }
    // the program's own rejections use the same type
    EXPECT_EQ(json_error_of([] { throw common_json_error("negative array index"); }), "negative array index");
}

TEST(CommonJson, BuildingFromInitializers) {
    // The keys are deliberately not in alphabetical order, so a container that sorts its members
    // would show up in the "kinds" case.
    const common_json doc = common_json::parse(R"({"b": 1, "a": 2})");

    // one case table: built document -> compact text
    struct build_case {
        const char * name;
        common_json built;
        const char * want;
    };
    // Every built value is compared as compact text, which checks value, type and member order
    // together. For the repeated key, "k" stays ahead of "j" although its final value "late" comes
    // after it in the list.
    const build_case cases[] = {
        {"repeated key keeps its first position and the later value",
         common_json::object_from_pairs({{"k", 1}, {"j", 2}, {"k", "late"}}), R"({"k":"late","j":2})"},
        {"empty pair list", common_json::object_from_pairs({}), "{}"},
        {"empty value list", common_json::array_from_values({}), "[]"},
        {"null text pointer is null", common_json::array_from_values({common_json_init::from_c_string(nullptr)}),
         "[null]"},
        {"kinds", common_json::array_from_values({true, -3, 4u, 2.5, "s", std::string("t"), nullptr, doc}),
         R"([true,-3,4,2.5,"s","t",null,{"b":1,"a":2}])"},
        {"pairs of every form",
         common_json::object_from_pairs(
             {common_json_init::pair_from_c_string("c", "x"), common_json_init::pair_from_string("s", "y"),
              common_json_init::pair_from_int("i", -7), common_json_init::pair_from_list("l", {{"z", false}}),
              common_json_init::pair_from_json("d", common_json::parse("[1]"))}),
         R"({"c":"x","s":"y","i":-7,"l":{"z":false},"d":[1]})"},
        {"from_init nests an object", common_json::from_init_value(common_json::from_init({{"a", 1}})), R"({"a":1})"},
        {"from_string", common_json::from_string("q"), R"("q")"},
        {"from_bool", common_json::from_bool(false), "false"},
        {"unknown kind is null", common_json::from_init_value([] {
             // The kind is set by hand to a number that the conversion does not know. It must fall
             // back to null and not read a field that was never filled in.
             common_json_init v;
             v.kind = 42;
             return v;
         }()),
         "null"},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.built.dump(), c.want);
    }
    // Checked on the initializer itself, because the text "null" in the table above would also
    // result from an unknown kind.
    EXPECT_EQ(common_json_init::from_c_string(nullptr).kind, common_json_init::KIND_NULL);
    // Widened without its sign, a 32-bit -1 would read as 4294967295.
    EXPECT_EQ(common_json_init::pair_from_int("i", -1).value.scalar.i, -1);   // sign-extended
}

TEST(CommonJson, SharedNestedDocumentIsCopiedSoleOneIsMoved) {
    // The initializer holds the document through a counted reference, and copying the initializer
    // copies the reference, not the document. Building a parent may therefore take the contents
    // only when nobody else holds them.
    common_json_init shared = common_json_init::from_json(common_json::parse(R"({"deep":[1,2,3]})"));
    common_json_init second = shared;   // two references to one document
    const common_json first_parent = common_json::object_from_pairs({{"a", shared}});
    EXPECT_EQ(first_parent.dump(), R"({"a":{"deep":[1,2,3]}})");
    // Had the first parent moved the document out, this second holder would now see an emptied
    // value.
    EXPECT_EQ(second.nested->dump(), R"({"deep":[1,2,3]})");   // intact for the second
    // Drops this holder's reference and resets the initializer to null. The document lives on
    // through the other holder.
    common_json_init::destroy(shared);
    EXPECT_EQ(shared.kind, common_json_init::KIND_NULL);
    EXPECT_EQ(shared.nested, nullptr);

    // now the only reference: moved out instead of copied (the inner storage keeps its address)
    common_json_init sole = std::move(second);
    // Fatal, because with a second reference the document would be copied and the address check
    // below would fail for the wrong reason.
    ASSERT_EQ(sole.nested.use_count(), 1);
    // The elements of an array live in heap storage. Moving the document hands that storage over
    // with its address unchanged, while a copy would allocate new storage.
    const void * inner = &(*sole.nested)["deep"][0];
    // The std::move matters: passing sole by copy would add a second reference and force the
    // copying path.
    const common_json second_parent = common_json::array_from_values({std::move(sole)});
    EXPECT_EQ(second_parent.dump(), R"([{"deep":[1,2,3]}])");
    EXPECT_EQ((const void *) &second_parent[0]["deep"][0], inner);

    // A pair owns both its key and its value, so destroying it has to clear the two strings.
    common_json_init_pair p("key", "v");
    common_json_init::pair_destroy(p);
    EXPECT_TRUE(p.key.empty());
    EXPECT_TRUE(p.value.text.empty());
}

TEST(CommonJson, AssignPushCompareAndMemberAccess) {
    // A default-constructed value is null. It takes the container type that the first operation on
    // it needs.
    common_json j;
    j.push_back_init("x");   // null becomes an array
    j.push_back_init(common_json::from_init({{"k", 1}}));
    EXPECT_EQ(j.dump(), R"(["x",{"k":1}])");

    common_json o;
    o.at_key("first") = 1;   // null becomes an object; missing member inserted
    // Access alone is enough to insert the member, which stays null because nothing is assigned.
    o.at_key("second");
    EXPECT_EQ(o.dump(), R"({"first":1,"second":null})");

    common_json s;
    s.assign_string("text");
    EXPECT_TRUE(s.equals_init("text"));
    EXPECT_TRUE(s.not_equals_init("other"));
    // Assignment replaces the type along with the value: the string becomes a number.
    s.assign_init(7);
    EXPECT_TRUE(s.equals_init(7));
    const common_json doc = common_json::parse("[1,{\"a\":null}]");
    common_json d2 = doc;
    EXPECT_TRUE(d2.equals_init(common_json_init::from_json(doc)));
    // The argument is the indent per level. It also puts each element on its own line, unlike the
    // compact form.
    EXPECT_EQ(doc.dump(2), "[\n  1,\n  {\n    \"a\": null\n  }\n]");
    EXPECT_EQ(common_json::from_string("\xc3\xa9").dump(), "\"\xc3\xa9\"");   // non-ASCII unescaped
}

TEST(CommonJson, CopiesAreDeepAndPreserveOrder) {
    const common_json src = common_json::parse(R"({"z":[1,{"y":2,"x":[true,null,"s",1.5]}],"a":{}})");
    common_json copy = src;
    EXPECT_EQ(copy, src);
    // The text comparison also fixes the member order, "z" before "a" and "y" before "x", which is
    // not alphabetical.
    EXPECT_EQ(copy.dump(), src.dump());
    // The change is made three levels down. If the copy shared any level on that path, the source
    // would change too.
    copy["z"][1]["y"] = 9;
    EXPECT_EQ(src["z"][1]["y"], 2);
    // Starts from an existing null value so that copy assignment is exercised and not the copy
    // constructor.
    common_json assigned;
    assigned = src;
    EXPECT_EQ(assigned.dump(), src.dump());
}

namespace {

// For a depth of 3 this gives "[[[]]]".
std::string nested_arrays(int depth) { return std::string((size_t) depth, '[') + std::string((size_t) depth, ']'); }

// Arrays nested `depth` deep, built from the inside out (parsing refuses such depths).
common_json nested_array_document(int depth) {
    common_json::base doc = common_json::base::array();
    // Counting starts at 1 because the empty array above is already the first level. A depth of 3
    // wraps it twice.
    for (int i = 1; i < depth; ++i) {
        common_json::base outer = common_json::base::array();
        // The inner document is moved at every level. Copying it would repeat the whole nesting
        // built so far, and the total work would grow with the square of the depth.
        outer.push_back(std::move(doc));
        doc = std::move(outer);
    }
    return common_json(std::move(doc));
}

}   // namespace

TEST(CommonJson, TenThousandDeepArrayOnA256KiBStack) {
    // The results live outside the lambda so that they can be checked after the small stack is
    // gone.
    bool equal = false;
    size_t depth_seen = 0;
    // 256 KiB divided by 10,000 levels leaves about 26 bytes per level, less than a recursive call
    // needs. Copying, assigning and destroying must therefore all work without recursion over the
    // depth.
    ASSERT_TRUE(tarn_test::run_on_small_stack(256 * 1024, [&] {
        common_json doc = nested_array_document(10000);
        common_json copy = doc;
        // walk down without recursion
        const common_json::base * p = &copy;
        size_t d = 0;
        // The loop stops at the innermost array because it is empty. It has then stepped down
        // 9,999 times, so one is added for the outermost level.
        while (p->is_array() && !p->empty()) {
            p = &(*p)[0];
            ++d;
        }
        depth_seen = d + 1;
        common_json assigned;
        assigned = copy;
        // Only the outermost sizes are compared here. The depth of the copy was already measured
        // by the walk above.
        equal = assigned.size() == 1 && copy.size() == 1;
        // doc, copy and assigned are destroyed here, on the small stack
    }));
    EXPECT_EQ(depth_seen, 10000u);
    EXPECT_TRUE(equal);
}

TEST(CommonJson, ParseRefusesNestingBeyondTheLimitBeforeBuildingIt) {
    const std::string limit_error = "JSON text is nested more than 256 levels deep";
    struct depth_case {
        const char * name;
        std::string text;
        std::string want;   // error message; empty: parses
    };
    // Each level opens with five characters and closes with one, so the text has 600,001
    // characters. It is well formed, which leaves the depth as the only reason to refuse it.
    const std::string deep_objects = [] {
        std::string t;
        for (int i = 0; i < 100000; ++i) {
            t += "{\"a\":";
        }
        return t + "1" + std::string(100000, '}');
    }();
    // Arrays and objects count towards the same limit, and an empty container counts as a level.
    // With COMMON_JSON_MAX_DEPTH - 1 arrays around it, "{}" is exactly at the limit; one more
    // array puts it over.
    const depth_case cases[] = {
        {"arrays at the limit", nested_arrays(COMMON_JSON_MAX_DEPTH), ""},
        {"arrays one over", nested_arrays(COMMON_JSON_MAX_DEPTH + 1), limit_error},
        {"objects at the limit inside a member",
         std::string(COMMON_JSON_MAX_DEPTH - 1, '[') + "{}" + std::string(COMMON_JSON_MAX_DEPTH - 1, ']'), ""},
        {"object one over", std::string(COMMON_JSON_MAX_DEPTH, '[') + "{}" + std::string(COMMON_JSON_MAX_DEPTH, ']'),
         limit_error},
        // refused where the text opens too deep, so even an unfinished text gives the nesting error
        {"100,000 arrays, unterminated", std::string(100000, '['), limit_error},
        {"100,000 objects in a member", "{\"logit_bias\":" + deep_objects + "}", limit_error},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = json_error_of([&] { (void) common_json::parse(c.text); });
        EXPECT_EQ(got, c.want.empty() ? "<none>" : c.want);
    }
}

TEST(CommonJson, ParsedObjectsKeepOrderAndTheLastValueOfARepeatedKey) {
    // Members k<n> .. k1 with values 0 .. n-1, then repeats: a key is kept where it first came, with
    // its last value. Small objects and ones past the size where keys are checked at the end alike.
    struct repeat_case {
        int n;
        std::vector<std::pair<int, std::string>> repeats;   // key number, value text
        std::vector<std::pair<int, std::string>> want;      // key number whose value changes, to what
    };
    // In the second case key 39 is repeated twice and only the last value counts. The third also
    // repeats the very first and the very last member.
    const repeat_case cases[] = {
        {3, {{2, "\"late\""}}, {{2, "\"late\""}}},
        {40, {{39, "\"mid\""}, {3, "[1]"}, {39, "\"late\""}}, {{39, "\"late\""}, {3, "[1]"}}},
        {40, {{40, "{}"}, {40, "{}"}, {1, "null"}}, {{40, "{}"}, {1, "null"}}},
    };
    for (const auto & c : cases) {
        SCOPED_TRACE(c.n);
        std::string text = "{";
        std::string want = "{";
        for (int i = 0; i < c.n; ++i) {
            // Keys run downwards so that insertion order differs from sorted order. With n = 3 and
            // k2 repeated as "late", the result is {"k3":0,"k2":"late","k1":2}.
            const int key = c.n - i;
            std::string value = std::to_string(i);
            for (const auto & w : c.want) {
                value = w.first == key ? w.second : value;
            }
            // The parsed text gets the first value i and always a comma, since more members may
            // follow. The expected text gets the final value and no comma after the last member.
            text += "\"k" + std::to_string(key) + "\":" + std::to_string(i) + ",";
            want += "\"k" + std::to_string(key) + "\":" + value + (i + 1 < c.n ? "," : "");
        }
        for (const auto & r : c.repeats) {
            text += "\"k" + std::to_string(r.first) + "\":" + r.second + ",";
        }
        // Every member was written with a trailing comma, so the last character is one and can be
        // turned into the closing brace.
        text.back() = '}';
        want += "}";
        const common_json doc = common_json::parse(text);
        EXPECT_EQ(doc.dump(), want);
        // A repeated key must not add a member.
        EXPECT_EQ(doc.size(), (size_t) c.n);
    }
    EXPECT_EQ(common_json::parse(R"([{"a":[1,{"b":null}],"c":"d"},2.5,-3,true])").dump(),
              R"([{"a":[1,{"b":null}],"c":"d"},2.5,-3,true])");
}

TEST(CommonJson, LibraryInvariantViolationsEndTheProcess) {
    // In this style the child process runs the test binary again from its start and does not
    // continue from a fork, which matters when other threads exist. The pattern leaves the
    // asserted condition open.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // reading a missing member through a const object is a programming error, not a thrown error
    EXPECT_DEATH(
        {
            const common_json obj = common_json::empty_object();
            (void) obj["missing"];
        },
        "NABLA_ASSERT\\(.*\\) failed");
}
