// Typed JSON-schema model: classification, errors with their paths, references and the two visitors.
#include "grammar/json-schema.h"

#include "abort-capture.h"
#include "grammar-sampler-check.h"
#include "grammar/json-schema-to-grammar.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

using K = common_chat_schema_kind;

// Reads JSON-schema text into a typed document and checks the node kinds and fields, the exact
// error texts, the resolution of references, and the answers of the accepts-string and value-types
// visitors. Tables of schema text and expected result drive much of it, and a failing row prints
// its schema. Tests go from text to document through one helper, then reach a node's fields with
// as<T>(), which requires the matching kind. The document owns the nodes, so it has to stay alive
// while references or target pointers into it are used.
common_chat_schema_document read(const std::string & text) {
    return common_chat_schema_document_parse(common_json::parse(text));
}

// Turns the outcome into one comparable string. A schema that reads without complaint yields "(no
// error)", so a table row that expected a failure shows up as a text mismatch and the remaining
// rows still run. Errors of the JSON parser would be caught here too, because read() does both
// steps.
std::string error_of(const std::string & text) {
    try {
        read(text);
    } catch (const std::exception & e) {
        return e.what();
    }
    return "(no error)";
}

// Pins which keyword decides the kind, both when several compete and when no "type" is given.
TEST(JsonSchemaReader, KindTable) {
    struct row {
        const char * schema;
        K kind;
    };
    // $ref, const and enum win over a "type" beside them. allOf wins over "type": "string" and
    // over a bare "type": "object", but once "properties" is present the schema is an object.
    // Without a type, "additionalProperties" implies an object when it is false or a schema, while
    // true leaves the schema open. A format implies a string only if it is recognised: uuid3 is,
    // uuid6 and email are not and fall back to any. An empty type string counts as no type.
    const row rows[] = {
        {R"({})", K::SCHEMA_ANY},
        {R"({"type": ""})", K::SCHEMA_ANY},
        {R"({"type": "string"})", K::SCHEMA_STRING},
        {R"({"type": "number", "minimum": 3})", K::SCHEMA_NUMBER},
        {R"({"type": "integer"})", K::SCHEMA_INTEGER},
        {R"({"type": "boolean"})", K::SCHEMA_BOOLEAN},
        {R"({"type": "null"})", K::SCHEMA_NULL},
        {R"({"type": "array"})", K::SCHEMA_ARRAY},
        {R"({"type": "object"})", K::SCHEMA_OBJECT},
        {R"({"type": "object", "allOf": [{}]})", K::SCHEMA_ALL_OF},
        {R"({"type": "object", "properties": {}, "allOf": [{}]})", K::SCHEMA_OBJECT},
        {R"({"type": "string", "allOf": [{}]})", K::SCHEMA_ALL_OF},
        {R"({"allOf": [{"type": "string"}]})", K::SCHEMA_ALL_OF},
        {R"({"type": ["string", "null"]})", K::SCHEMA_ANY_OF},
        {R"({"const": 5, "type": "string"})", K::SCHEMA_CONST},
        {R"({"enum": [1, "a"], "type": "string"})", K::SCHEMA_ENUM},
        {R"({"oneOf": [{}], "anyOf": [{}, {}]})", K::SCHEMA_ANY_OF},
        {R"({"$ref": "#/$defs/a", "type": "string", "$defs": {"a": {}}})", K::SCHEMA_REF},
        {R"({"additionalProperties": false})", K::SCHEMA_OBJECT},
        {R"({"additionalProperties": true})", K::SCHEMA_ANY},
        {R"({"additionalProperties": {"type": "integer"}})", K::SCHEMA_OBJECT},
        {R"({"items": {}})", K::SCHEMA_ARRAY},
        {R"({"prefixItems": [{}, {}], "minItems": 5})", K::SCHEMA_TUPLE},
        {R"({"pattern": "^a$"})", K::SCHEMA_STRING},
        {R"({"maxLength": 3})", K::SCHEMA_STRING},
        {R"({"format": "uuid3"})", K::SCHEMA_STRING},
        {R"({"format": "uuid6"})", K::SCHEMA_ANY},
        {R"({"format": "email"})", K::SCHEMA_ANY},
    };
    for (const auto & r : rows) {
        const auto doc = read(r.schema);
        // Fatal, because the next line dereferences the root.
        ASSERT_TRUE(doc.root) << r.schema;
        EXPECT_EQ(doc.root->kind(), r.kind) << r.schema;
        // and each schema's grammar is one the model library takes
        std::string text;
        // The converter gets its own parse of the text and not the document read above, so this
        // covers the path from raw JSON to grammar. The assignment sits inside the macro so that
        // the string can be examined afterwards.
        ASSERT_NO_THROW(text = common_schema_to_grammar(common_json::parse(r.schema))) << r.schema;
        EXPECT_TRUE(tarn_test::grammar_sampler_takes(text)) << r.schema << "\n" << text;
    }
}

TEST(JsonSchemaReader, StringDefaultsAndFormats) {
    // Absent keywords leave fixed defaults. A maximum of -1 means no upper limit, and it cannot be
    // confused with a given value since the reader insists on a non-negative integer.
    const auto doc = read(R"({"type": "string"})");
    const auto & s = doc.root->as<common_chat_schema_string>();
    EXPECT_EQ(s.pattern, "");
    EXPECT_EQ(s.format, common_chat_schema_format::none);
    EXPECT_EQ(s.min_length, 0);
    EXPECT_EQ(s.max_length, -1);

    const struct {
        const char * format;
        common_chat_schema_format expected;
    } formats[] = {
        {"date", common_chat_schema_format::date},           {"time", common_chat_schema_format::time},
        {"date-time", common_chat_schema_format::date_time}, {"uuid", common_chat_schema_format::uuid},
        {"uuid5", common_chat_schema_format::uuid},          {"uuid0", common_chat_schema_format::none},
    };
    // With "type": "string" given, an unrecognised format such as uuid0 is no error and does not
    // change the kind: the node stays a string with format none.
    for (const auto & f : formats) {
        // The raw literal ends in an open quote, which the appended format name and the final
        // quote and brace close. minLength and pattern stand beside the format to show that
        // recognising one does not discard the others.
        const auto d =
            read(std::string(R"({"type": "string", "minLength": 2, "pattern": "x+", "format": ")") + f.format + "\"}");
        const auto & st = d.root->as<common_chat_schema_string>();
        EXPECT_EQ(st.format, f.expected) << f.format;
        EXPECT_EQ(st.min_length, 2);
        EXPECT_EQ(st.pattern, "x+");
    }
}

TEST(JsonSchemaReader, TypeArrayAndUnions) {
    // An array of types becomes an any-of with one alternative per listed type, in the listed
    // order.
    const auto doc = read(R"({"type": ["string", "null"], "minLength": 1})");
    const auto & u = doc.root->as<common_chat_schema_any_of>();
    ASSERT_EQ(u.schemas.size(), 2u);
    EXPECT_EQ(u.schemas[0]->kind(), K::SCHEMA_STRING);
    EXPECT_EQ(u.schemas[0]->as<common_chat_schema_string>().min_length, 1);   // the copy keeps other keywords
    EXPECT_EQ(u.schemas[1]->kind(), K::SCHEMA_NULL);

    // oneOf shares the node type of anyOf and wins when both are present. Finding one alternative
    // instead of two shows which list was read.
    const auto one = read(R"({"oneOf": [{"type": "null"}], "anyOf": [{}, {}]})");
    const auto & o = one.root->as<common_chat_schema_any_of>();
    ASSERT_EQ(o.schemas.size(), 1u);
    EXPECT_EQ(o.schemas[0]->kind(), K::SCHEMA_NULL);

    // The constant is kept as a JSON value, and the contradicting "type" neither converts nor
    // rejects it.
    const auto c = read(R"({"const": 5, "type": "string"})");
    EXPECT_EQ(c.root->as<common_chat_schema_const>().value, common_json(5));
    const auto e = read(R"({"enum": [1, "a", null]})");
    EXPECT_EQ(e.root->as<common_chat_schema_enum>().values.size(), 3u);
}

TEST(JsonSchemaReader, ObjectProperties) {
    // Entries of "required" that match no property ("z") or are not strings (3) are passed over
    // without an error.
    const auto doc = read(R"({"properties": {"b": {"type": "string"}, "a": {}}, "required": ["a", "z", 3]})");
    const auto & o = doc.root->as<common_chat_schema_object>();
    ASSERT_EQ(o.properties.size(), 2u);
    EXPECT_EQ(o.properties[0].name, "b");   // document order
    EXPECT_FALSE(o.properties[0].required);
    EXPECT_EQ(o.properties[0].schema->kind(), K::SCHEMA_STRING);
    EXPECT_EQ(o.properties[1].name, "a");
    EXPECT_TRUE(o.properties[1].required);
    // Listing properties without "additionalProperties" gives the same null pointer as an explicit
    // false below. This is stricter than the JSON Schema standard, where leaving the keyword out
    // permits further properties.
    EXPECT_EQ(o.additional_properties, nullptr);

    const auto only_false = read(R"({"additionalProperties": false})");
    const auto & f = only_false.root->as<common_chat_schema_object>();
    EXPECT_TRUE(f.properties.empty());
    EXPECT_EQ(f.additional_properties, nullptr);

    // With neither properties nor additionalProperties the object is open: the pointer is set and
    // leads to an any schema. Code using this field has to handle both the null and the non-null
    // case.
    const auto bare = read(R"({"type": "object"})");
    ASSERT_NE(bare.root->as<common_chat_schema_object>().additional_properties, nullptr);
    EXPECT_EQ(bare.root->as<common_chat_schema_object>().additional_properties->kind(), K::SCHEMA_ANY);

    // A "required" that is not even an array is ignored as well, and an empty "properties" does
    // not get in the way of the schema for additional ones.
    const auto typed = read(R"({"properties": {}, "additionalProperties": {"type": "integer"}, "required": 7})");
    EXPECT_EQ(typed.root->as<common_chat_schema_object>().additional_properties->kind(), K::SCHEMA_INTEGER);
}

TEST(JsonSchemaReader, ArraysAndTuples) {
    const auto a = read(R"({"type": "array", "items": {"type": "boolean"}, "minItems": 1, "maxItems": 4})");
    const auto & arr = a.root->as<common_chat_schema_array>();
    EXPECT_EQ(arr.items->kind(), K::SCHEMA_BOOLEAN);
    EXPECT_EQ(arr.min_items, 1);
    EXPECT_EQ(arr.max_items, 4);

    // Without "items" the element schema is an any node and not null, so it can be dereferenced
    // directly. The maximum of -1 again means unlimited.
    const auto bare = read(R"({"type": "array"})");
    EXPECT_EQ(bare.root->as<common_chat_schema_array>().items->kind(), K::SCHEMA_ANY);
    EXPECT_EQ(bare.root->as<common_chat_schema_array>().max_items, -1);

    // "items" wins over "prefixItems"; a tuple does not read the counts
    const auto t = read(R"({"items": [{"type": "null"}], "prefixItems": [{}, {}], "minItems": -5})");
    // A single entry can only have come from "items", since "prefixItems" has two. It also shows
    // that "items" written as an array yields a tuple, and the -5 would have been an error on a
    // plain array.
    ASSERT_EQ(t.root->as<common_chat_schema_tuple>().items.size(), 1u);
    // A minItems above the number of listed schemas does not pad the tuple: it keeps its two
    // entries.
    const auto p = read(R"({"prefixItems": [{}, {"type": "string"}], "minItems": 5})");
    ASSERT_EQ(p.root->as<common_chat_schema_tuple>().items.size(), 2u);
    EXPECT_EQ(p.root->as<common_chat_schema_tuple>().items[1]->kind(), K::SCHEMA_STRING);
}

TEST(JsonSchemaReader, IntegerBounds) {
    struct row {
        const char * schema;
        // Both bounds are inclusive, whichever keyword they came from.
        int64_t min, max;
    };
    // Fractions round inward: exclusiveMinimum 1.5 gives 2 and maximum 10.7 gives 10. Whole
    // exclusive bounds move by one, so 3 and 8 become 4 and 7. When minimum and exclusiveMinimum
    // are both given, minimum wins: the result is -3, not 101. A crossed range such as 5 to 1 is
    // stored as it is and not reported. With no keywords the range is that of int64_t.
    const row rows[] = {
        {R"({"type": "integer", "exclusiveMinimum": 1.5, "maximum": 10.7})", 2, 10},
        {R"({"type": "integer", "minimum": 1.2, "exclusiveMaximum": 10.2})", 2, 10},
        {R"({"type": "integer", "exclusiveMinimum": 3, "exclusiveMaximum": 8})", 4, 7},
        {R"({"type": "integer", "minimum": -3, "exclusiveMinimum": 100, "maximum": 9})", -3, 9},
        {R"({"type": "integer", "minimum": 5, "maximum": 1})", 5, 1},
        {R"({"type": "integer"})", INT64_MIN, INT64_MAX},
        // beyond the 64-bit range the bounds saturate
        {R"({"type": "integer", "exclusiveMaximum": -9223372036854775808, "exclusiveMinimum": 1e300})", INT64_MAX,
         INT64_MIN},
        {R"({"type": "integer", "maximum": 18446744073709551615})", INT64_MIN, INT64_MAX},
    };
    // The saturating row ends up crossed as well. 1e300 is clamped to INT64_MAX for the minimum,
    // and the exclusive maximum cannot go one below INT64_MIN, so it stays there.
    for (const auto & r : rows) {
        const auto doc = read(r.schema);
        const auto & i = doc.root->as<common_chat_schema_integer>();
        EXPECT_EQ(i.minimum, r.min) << r.schema;
        EXPECT_EQ(i.maximum, r.max) << r.schema;
    }
}

TEST(JsonSchemaReader, ErrorTable) {
    // A message is this prefix, the path of the schema at fault, a colon and the reason. The
    // comparison covers the whole text, so a change of wording or path in the reader has to be
    // made here too.
    const std::string P = "JSON schema error at ";
    struct row {
        const char * schema;
        // An owning string, because the expected texts are put together at run time from the
        // prefix.
        std::string message;
    };
    // A keyword with a bad value is reported at the schema holding it, as in "#: type must not be
    // empty", while a bad subschema is reported at its own place, as in "#/allOf/1". Property
    // names enter the path unescaped, as "a b" shows. A reference that cannot be resolved is
    // reported where the $ref stands, but an error inside a definition carries the reference
    // string as its path: the last row gives "#/$defs/b", not "#/$defs/a/items".
    const row rows[] = {
        {R"(5)", P + "#: schema must be an object"},
        {R"(true)", P + "#: schema must be an object"},
        {R"({"type": []})", P + "#: type must not be empty"},
        {R"({"type": ["string", 5]})", P + "#/type/1: type must be a string or an array of strings"},
        {R"({"type": 5})", P + "#: type must be a string or an array of strings"},
        {R"({"type": "text"})", P + "#: unrecognized type text"},
        {R"({"enum": []})", P + "#: enum must be a non-empty array"},
        {R"({"enum": 3})", P + "#: enum must be a non-empty array"},
        {R"({"anyOf": {}})", P + "#/anyOf: must be an array of schemas"},
        {R"({"oneOf": []})", P + "#/oneOf: must not be empty"},
        {R"({"allOf": [{}, 1]})", P + "#/allOf/1: schema must be an object"},
        {R"({"properties": []})", P + "#: properties must be an object"},
        {R"({"properties": {"a b": {"items": 2}}})", P + "#/properties/a b/items: schema must be an object"},
        {R"({"additionalProperties": 3})", P + "#: additionalProperties must be a boolean or a schema"},
        {R"({"additionalProperties": {"type": "x"}})", P + "#/additionalProperties: unrecognized type x"},
        {R"({"type": "array", "minItems": -1})", P + "#: minItems must be a non-negative integer"},
        {R"({"type": "array", "maxItems": 1.5})", P + "#: maxItems must be a non-negative integer"},
        {R"({"type": "array", "maxItems": 4294967295})", P + "#: maxItems must be a non-negative integer"},
        {R"({"prefixItems": [{}, {"type": 1}]})", P + "#/prefixItems/1: type must be a string or an array of strings"},
        {R"({"type": "string", "maxLength": "3"})", P + "#: maxLength must be a non-negative integer"},
        {R"({"type": "string", "pattern": 5})", P + "#: pattern must be a string"},
        {R"({"format": 5})", P + "#: format must be a string"},
        {R"({"type": "integer", "minimum": "3"})", P + "#: minimum must be a number"},
        {R"({"type": "integer", "exclusiveMaximum": true})", P + "#: exclusiveMaximum must be a number"},
        {R"({"$ref": 5})", P + "#: $ref must be a string"},
        {R"({"$ref": "#"})", P + "#: unsupported $ref #, only references into the same document are supported"},
        {R"({"$ref": "other.json#/a"})",
         P + "#: unsupported $ref other.json#/a, only references into the same document are supported"},
        {R"({"properties": {"x": {"$ref": "#/$defs/missing"}}, "$defs": {}})",
         P + "#/properties/x: cannot resolve $ref #/$defs/missing, missing not found"},
        {R"({"$ref": "#/list/3", "list": [{}, {}]})", P + "#: cannot resolve $ref #/list/3, 3 is out of range"},
        {R"({"$ref": "#/list/x", "list": [{}]})", P + "#: cannot resolve $ref #/list/x, x is out of range"},
        {R"({"$ref": "#/list/99999999999999999999999", "list": [{}]})",
         P + "#: cannot resolve $ref #/list/99999999999999999999999, 99999999999999999999999 is out of range"},
        {R"({"$ref": "#/n/a", "n": 4})", P + "#: cannot resolve $ref #/n/a, a not found"},
        {R"({"$ref": "#/$defs/a", "$defs": {"a": {"type": "bogus"}}})", P + "#/$defs/a: unrecognized type bogus"},
        {R"({"$ref": "#/$defs/a", "$defs": {"a": {"items": {"$ref": "#/$defs/b"}}, "b": 1}})",
         P + "#/$defs/b: schema must be an object"},
    };
    // Two number rows guard against silent wrapping. 4294967295 narrowed to a 32-bit signed
    // integer would be -1, the mark for no limit, so it is refused. An array index with too many
    // digits for 64 bits is reported as out of range, just like 3 in a list of two or the
    // non-number x.
    for (const auto & r : rows) {
        EXPECT_EQ(error_of(r.schema), r.message) << r.schema;
    }
}

TEST(JsonSchemaReader, ReferencesAndDefinitions) {
    // Four properties use three distinct reference strings, hence three definitions. The "unused"
    // entry has a type of 3, which would throw if it were read, so getting a document at all shows
    // that it was skipped.
    const auto doc = read(R"({"properties": {"a": {"$ref": "#/$defs/s"}, "b": {"$ref": "#/$defs/s"},
                             "c": {"$ref": "#/list/1"}, "d": {"$ref": "#/list/ 1"}},
                             "$defs": {"s": {"type": "string"}, "unused": {"type": 3}},
                             "list": [{}, {"type": "null"}]})");
    // only referenced definitions are read, each distinct reference string once
    ASSERT_EQ(doc.definitions.size(), 3u);
    const auto & o = doc.root->as<common_chat_schema_object>();
    const auto & a = o.properties[0].schema->as<common_chat_schema_ref>();
    const auto & b = o.properties[1].schema->as<common_chat_schema_ref>();
    EXPECT_EQ(a.ref, "#/$defs/s");
    // The map is keyed by the reference text and owns the node, and the reference holds only a
    // plain pointer to it. That pointer is valid as long as the document is.
    EXPECT_EQ(a.target, doc.definitions.at("#/$defs/s").get());
    EXPECT_EQ(a.target, b.target);
    EXPECT_EQ(o.properties[2].schema->as<common_chat_schema_ref>().target->kind(), K::SCHEMA_NULL);
    // the same place through a second spelling is read again under that spelling
    EXPECT_NE(o.properties[3].schema->as<common_chat_schema_ref>().target,
              o.properties[2].schema->as<common_chat_schema_ref>().target);
    // The index " 1" with its leading space is accepted and leads to the same list element as "1".
    EXPECT_EQ(o.properties[3].schema->as<common_chat_schema_ref>().target->kind(), K::SCHEMA_NULL);
}

TEST(JsonSchemaReader, SelfReferenceReadsAndVisitorsStop) {
    // a tree node whose children refer back to the definition
    const auto doc = read(R"({"$ref": "#/$defs/node", "$defs": {"node": {"anyOf": [{"$ref": "#/$defs/node"},
                              {"type": "integer"}, {"type": "object", "properties": {"kids": {"type": "array",
                              "items": {"$ref": "#/$defs/node"}}}}]}}})");
    const auto & root = doc.root->as<common_chat_schema_ref>();
    ASSERT_NE(root.target, nullptr);
    // The inner reference points at the very node that contains it, so the model is a graph with a
    // cycle and not a tree. Code that follows targets needs a guard of its own to terminate.
    const auto & inner = root.target->as<common_chat_schema_any_of>().schemas[0]->as<common_chat_schema_ref>();
    EXPECT_EQ(inner.target, root.target);
    // Meeting the definition again adds nothing to the answer, which then comes from the remaining
    // alternatives: an integer and an object, neither of them a string.
    EXPECT_FALSE(common_chat_schema_accepts_string(*doc.root));
    EXPECT_EQ(common_chat_schema_value_types(*doc.root),
              COMMON_CHAT_SCHEMA_TYPE_INTEGER | COMMON_CHAT_SCHEMA_TYPE_OBJECT);

    // Here the self-reference comes before the string. Stopping at the repeated definition must
    // not cut off the alternatives after it, or both visitors would miss the string.
    const auto strings =
        read(R"({"$ref": "#/$defs/s", "$defs": {"s": {"anyOf": [{"$ref": "#/$defs/s"}, {"type": "string"}]}}})");
    EXPECT_TRUE(common_chat_schema_accepts_string(*strings.root));
    EXPECT_EQ(common_chat_schema_value_types(*strings.root), COMMON_CHAT_SCHEMA_TYPE_STRING);

    // both refer to themselves before any text: no grammar the model library could take, so the
    // converter refuses them
    for (const char * schema : {R"({"$ref": "#/$defs/node", "$defs": {"node": {"anyOf": [{"$ref": "#/$defs/node"},
                                    {"type": "integer"}]}}})",
                                R"({"$ref": "#/$defs/s", "$defs": {"s": {"anyOf": [{"$ref": "#/$defs/s"},
                                    {"type": "string"}]}}})"}) {
        // The refusal comes from the converter, not the reader: the second schema is the one that
        // read without error just above. The exact exception type matters, as another one would
        // fail the check.
        EXPECT_THROW(common_schema_to_grammar(common_json::parse(schema)), std::invalid_argument) << schema;
    }
}

TEST(JsonSchemaVisitors, AcceptsStringTable) {
    // The empty schema gives false although it would admit a string, so the question is whether
    // strings are asked for specifically. One matching entry is enough for enum and anyOf. In
    // allOf an empty member is neutral: with a string it gives true, two empty ones give false,
    // and an integer beside the string rules it out. Element types of an array do not count.
    const struct {
        const char * schema;
        bool expected;
    } rows[] = {
        {R"({"type": "string"})", true},
        {R"({})", false},
        {R"({"type": "integer"})", false},
        {R"({"const": "x"})", true},
        {R"({"const": 1})", false},
        {R"({"enum": [1, "x"]})", true},
        {R"({"enum": [1, null]})", false},
        {R"({"anyOf": [{"type": "null"}, {"type": "string"}]})", true},
        {R"({"allOf": [{}, {"type": "string"}]})", true},
        {R"({"allOf": [{}, {}]})", false},
        {R"({"allOf": [{"type": "string"}, {"type": "integer"}]})", false},
        {R"({"$ref": "#/d", "d": {"type": "string"}})", true},
        {R"({"type": "array", "items": {"type": "string"}})", false},
    };
    for (const auto & r : rows) {
        // The temporary document lives until the end of the full expression, so the root is still
        // valid while the visitor runs.
        EXPECT_EQ(common_chat_schema_accepts_string(*read(r.schema).root), r.expected) << r.schema;
    }
}

TEST(JsonSchemaVisitors, ValueTypesTable) {
    const struct {
        const char * schema;
        // One bit per JSON type: 0 null, 1 boolean, 2 non-integer number, 3 integer, 4 string, 5
        // array, 6 object. The rows spell out plain bits instead of the named constants, which
        // pins the layout too.
        uint32_t expected;
    } rows[] = {
        {R"({})", 0x7F},
        {R"({"type": "null"})", 1u << 0},
        {R"({"type": "boolean"})", 1u << 1},
        {R"({"type": "number"})", (1u << 2) | (1u << 3)},
        {R"({"type": "integer"})", 1u << 3},
        {R"({"type": "string"})", 1u << 4},
        {R"({"type": "array"})", 1u << 5},
        {R"({"prefixItems": [{}]})", 1u << 5},
        {R"({"type": "object"})", 1u << 6},
        {R"({"const": 1.5})", 1u << 2},
        {R"({"const": 18446744073709551615})", 1u << 3},
        {R"({"enum": [null, true, -2, "s", [], {}]})", 0x7Bu},
        {R"({"anyOf": [{"type": "string"}, {"type": "null"}]})", (1u << 4) | 1u},
        {R"({"allOf": [{}, {"type": "number"}, {"enum": [1, "a"]}]})", 1u << 3},
        {R"({"allOf": [{}]})", 0x7F},
        {R"({"$ref": "#/d", "d": {"type": "boolean"}})", 1u << 1},
    };
    // The enum row gives 0x7B, everything but bit 2, since -2 counts as an integer. allOf
    // intersects its members: 0x7F for the empty one, 0x0C for number and 0x18 for the enum of 1
    // and "a" leave 0x08, integer alone. Unlike for the string question, an empty schema here
    // stands for all seven types.
    for (const auto & r : rows) {
        EXPECT_EQ(common_chat_schema_value_types(*read(r.schema).root), r.expected) << r.schema;
    }
}

std::string nested_arrays(int levels) {
    std::string s = "{}";
    // Starts at 1 because the innermost {} is itself a level: 128 levels are 127 arrays around one
    // empty schema.
    for (int i = 1; i < levels; ++i) {
        s = R"({"type": "array", "items": )" + s + "}";
    }
    return s;
}

TEST(JsonSchemaNesting, ReaderLimit) {
    const auto doc = read(nested_arrays(128));
    EXPECT_EQ(doc.root->kind(), K::SCHEMA_ARRAY);
    EXPECT_EQ(common_chat_schema_value_types(*doc.root), 1u << 5);
    try {
        read(nested_arrays(129));
        // Reached only if the read did not throw. FAIL() returns from the test and throws nothing,
        // so the handler below does not see it.
        FAIL() << "129 levels read";
    } catch (const std::invalid_argument & e) {
        // This message has no path, unlike the ones in the error table.
        EXPECT_STREQ(e.what(), "JSON schema is nested more than 128 levels deep");
    }
}

TEST(JsonSchemaNesting, VisitorLimit) {
    // a chain of references whose targets are each read at a shallow depth first
    const int n = 80;
    std::string defs, members;
    for (int i = 0; i < n; ++i) {
        // The chain ends in an integer, so the accepts-string visitor finds no string that could
        // let it stop before reaching the depth limit.
        const std::string next =
            i + 1 < n ? R"({"$ref": "#/$defs/d)" + std::to_string(i + 1) + "\"}" : R"({"type": "integer"})";
        // Wrapping the next reference in an anyOf makes a link cost two levels, the reference and
        // the any-of. Eighty links come to about 160, well over 128.
        defs += (i ? "," : "") + std::string("\"d") + std::to_string(i) + R"(": {"anyOf": [)" + next + "]}";
    }
    // The highest number goes first, so that when d5 is read its target d6 is already among the
    // definitions. This order keeps the reading shallow and leaves the depth for the visitors to
    // find.
    for (int i = n - 1; i >= 0; --i) {
        members += std::string(i == n - 1 ? "" : ",") + R"({"$ref": "#/$defs/d)" + std::to_string(i) + "\"}";
    }
    const auto doc = read(R"({"anyOf": [)" + members + R"(], "$defs": {)" + defs + "}}");
    for (const auto & visit : std::vector<std::function<void()>>{
             [&] { common_chat_schema_accepts_string(*doc.root); },
             [&] { common_chat_schema_value_types(*doc.root); },
         }) {
        try {
            visit();
            FAIL() << "no nesting error";
        } catch (const std::invalid_argument & e) {
            EXPECT_STREQ(e.what(), "JSON schema is nested more than 128 levels deep");
        }
    }
    // the shallow end of the same chain is fine
    EXPECT_EQ(common_chat_schema_value_types(*doc.definitions.at("#/$defs/d60")), 1u << 3);
}

TEST(JsonSchemaModel, KindNamesAndMismatch) {
    EXPECT_STREQ(common_chat_schema_kind_name(K::SCHEMA_ANY_OF), "anyOf");
    EXPECT_STREQ(common_chat_schema_kind_name(K::SCHEMA_OBJECT), "object");
    // Takes a plain number as well, and one outside the known kinds gives "?" instead of a
    // failure.
    EXPECT_STREQ(common_chat_schema_kind_name(14), "?");
    EXPECT_STREQ(common_chat_schema_kind_name(-1), "?");

    // Asking for the wrong node type aborts instead of throwing, so a try block could not catch
    // it. The helper runs the call and hands back whether it aborted and what was reported.
    const auto r = tarn_test::run_expect_abort([] {
        const auto doc = read(R"({"type": "string"})");
        (void) doc.root->as<common_chat_schema_integer>();
    });
    EXPECT_TRUE(r.aborted);
    // The expected text quotes the asserted expression itself, so rewording that assertion breaks
    // this check.
    EXPECT_TRUE(tarn_test::is_fatal_report(r.err, "NABLA_ASSERT(kind() == T::KIND) failed")) << r.err;
}

}   // namespace
