/*
 * Tests the tool catalogue, the shortening of its entries for a compact listing, and the schemas
 * that describe tool results. Catalogue entries come from GetToolSchema; SimplifySchema turns one
 * into its compact form, and SimplifyDescription cuts a text at its markers, trims it and then
 * applies a 150-byte limit. Several tests write the schema out through enc and inspect the JSON,
 * so the writer's treatment of absent, empty, zero and false values is tested along with the data.
 * The edit_file and output schema tests go one step further: they compile the written schema and
 * validate sample values with it. The tests use no fixture and keep no state between them, so they
 * can run in any order.
 */
#include "tools/schemas.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "mcp/schema_check.hpp"
#include "testutil/tool_table.hpp"
#include "tools/output_schema.hpp"
#include "types/records.hpp"

namespace harborvault::tools {
namespace {

// A failed Marshal is recorded as a non-fatal failure and yields an empty string, so value() is
// never called on an error and the calling test runs on to its own comparison.
std::string enc(const JSONSchema& s) {
  Result<std::string> r = json::Marshal(s);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? r.value() : std::string();
}

// Walks the text one character at a time: the lead byte gives the length, then the bytes after it
// must be continuation bytes. This is enough to catch a character cut in half.
bool validUTF8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte select the length: 110 means 2 bytes, 1110 means 3, 11110
    // means 4. For example 0xE8 >> 4 is 14, so three bytes are expected. A continuation byte in
    // lead position matches none of these and gives 0.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The second condition catches a character that starts inside the text but runs past its end,
    // which is what a careless cut at a byte limit leaves behind.
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

TEST(SchemaCatalogue, CompactDescriptionsOfCatalogueEntries) {
  struct Case {
    const char* tool;
    std::size_t fullLength;  // 0: not checked
    const char* compact;
  };
  const Case cases[] = {
      // cut at "Use this tool when you need to:", then the blank before it trimmed
      {"create_file", 0, "CREATE A NEW FILE with specified content."},
      // 151 bytes without a marker: 150 bytes and "...", the final period replaced
      {"copy_file", 151,
       "Copy a specific file to a new location. Only works on files, not directories. Use 'copy' tool if you're "
       "unsure whether the path is a file or directory..."},
      // exactly 150 bytes: kept whole
      {"set_permission_level", 150,
       "Set the command execution permission level. Higher levels allow more privileged operations. Level 0 is most "
       "restrictive, level 3 is least restrictive."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    JSONSchema s = GetToolSchema(c.tool);
    // The length check pins the catalogue text to the boundary the case is about. If the text is
    // reworded to another length, this fails and shows that the case no longer tests the edge.
    if (c.fullLength) {
      EXPECT_EQ(s.Description.size(), c.fullLength);
    }
    EXPECT_EQ(SimplifyDescription(s.Description), c.compact);
  }
}

TEST(SchemaCatalogue, ExecuteCommandIsCutAtImportantThenToTheByteLimit) {
  std::string full = GetToolSchema("execute_command").Description;
  std::size_t important = full.find("IMPORTANT:");
  ASSERT_NE(important, std::string::npos);
  // "Common use cases:" stands before the cut and is not the marker "Common uses:".
  ASSERT_NE(full.find("Common use cases:"), std::string::npos);
  // If "Common use cases:" counted as a marker, the text would be cut there, ahead of
  // "IMPORTANT:", and the expected result below would not match.
  ASSERT_LT(full.find("Common use cases:"), important);
  std::string beforeImportant(trimSpace(std::string_view(full).substr(0, important)));
  // The part before the marker must itself exceed the limit, otherwise only the marker cut would
  // be exercised and the substr plus "..." below would be the wrong expectation.
  ASSERT_GT(beforeImportant.size(), 150u);

  std::string compact = SimplifyDescription(full);
  EXPECT_EQ(compact, beforeImportant.substr(0, 150) + "...");
  // rfind with start position 0 can only match at the very beginning, so this is a prefix test.
  EXPECT_EQ(compact.rfind("EXECUTE SHELL COMMANDS synchronously and get output.", 0), 0u);
}

TEST(SchemaSimplify, DescriptionMarkersAndLimits) {
  const std::string ascii150(150, 'a');
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // The cases separate the steps. "trim before measuring" has 154 bytes going in but 150 after
  // trimming, so it gets no "..."; the slash counts as a marker only with a blank on both sides;
  // and the blanks trimmed are space, tab, carriage return and line feed, which is why the
  // vertical tab stays.
  const Case cases[] = {
      {"empty", "", ""},
      {"blank only", " \t\r\n", ""},
      {"bilingual", "Read a file. / 读取文件。", "Read a file."},
      {"slash without spaces is no marker", "Read/write a file.", "Read/write a file."},
      {"Keywords wins over an earlier Chinese marker", "说明 关键词：读取 Details Keywords: read",
       "说明 关键词：读取 Details"},
      {"Chinese marker with full-width colon", "Read it. 关键词：读取", "Read it."},
      {"Chinese marker with ASCII colon", "Read it. 关键词:读取", "Read it."},
      {"Use for inside a sentence", "Lists files. Handy. Use for browsing.", "Lists files. Handy."},
      {"marker case matters", "Run it. use for builds. important: no", "Run it. use for builds. important: no"},
      {"Common uses", "Runs tools. Common uses: git", "Runs tools."},
      {"Examples", "The path. Examples: 'a', 'b'", "The path."},
      {"IMPORTANT", "Deletes. IMPORTANT: for good", "Deletes."},
      {"markers apply one after another", "A. Examples: b / c", "A."},
      {"only blanks of four kinds are trimmed", "\v text \n", "\v text"},
      {"exactly 150 bytes", ascii150, ascii150},
      {"151 bytes", ascii150 + "b", ascii150 + "..."},
      {"trim before measuring", "  " + ascii150 + "  ", ascii150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SimplifyDescription(c.in), c.out);
  }
}

TEST(SchemaSimplify, ByteLimitNeverSplitsACharacter) {
  // 149 ASCII bytes, then a three-byte character straddling the limit.
  std::string in = std::string(149, 'x') + "文件内容";
  // The first Chinese character occupies bytes 149 to 151, so a plain cut at 150 would keep just
  // its lead byte. The cut has to move back to 149, giving 152 bytes with the dots.
  std::string out = SimplifyDescription(in);
  EXPECT_EQ(out, std::string(149, 'x') + "...");
  EXPECT_TRUE(validUTF8(out));

  // A character that ends exactly at the limit is kept.
  std::string fits = std::string(147, 'x') + "文" + "tail";
  // Here 147 + 3 is exactly 150, so the character stays whole and only "tail" is dropped.
  EXPECT_EQ(SimplifyDescription(fits), std::string(147, 'x') + "文...");

  // All Chinese: whatever the offset, the result stays valid UTF-8.
  std::string chinese;
  for (int i = 0; i < 60; ++i) chinese += "读";
  // Each character takes three bytes, so paddings 0, 1 and 2 cover every position a character can
  // have relative to the limit. They keep 50, 49 and 49 characters, which makes 153, 151 and 152
  // bytes with the dots.
  for (std::size_t pad = 0; pad < 3; ++pad) {
    std::string t = std::string(pad, 'y') + chinese;
    std::string got = SimplifyDescription(t);
    EXPECT_TRUE(validUTF8(got)) << pad;
    // 153 is the 150-byte limit plus the three dots.
    EXPECT_LE(got.size(), 153u);
  }
}

TEST(SchemaSimplify, Helpers) {
  EXPECT_EQ(findIndex("abcabc", "c"), std::optional<std::size_t>(2));
  EXPECT_EQ(findIndex("abc", "d"), std::nullopt);
  // The English marker is preferred even though the Chinese one stands first. Positions are byte
  // offsets: the expected value is 16, because each Chinese character and the full-width colon
  // take three bytes.
  EXPECT_EQ(findKeywordsIndex("x 关键词：y Keywords: z"),
            std::optional<std::size_t>(std::string("x 关键词：y ").size()));
  EXPECT_EQ(findKeywordsIndex("no marker"), std::nullopt);
  EXPECT_EQ(trimSpace("\t a b \r\n"), "a b");
  EXPECT_EQ(trimSpace("   "), "");

  // The element description of an array is shortened by the same rules as other descriptions,
  // while type and enum pass through unchanged.
  Items items{.Type = "string", .Description = "A path. Examples: 'a'", .Enum = std::vector<std::string>{"a", "b"}};
  Items compact = simplifyItems(items);
  EXPECT_EQ(compact.Type, "string");
  EXPECT_EQ(compact.Description, "A path.");
  EXPECT_EQ(compact.Enum, items.Enum);
}

TEST(SchemaSimplify, DownloadFileKeepsEnumAndDefaultsOnly) {
  const JSONSchema full = GetToolSchema("download_file");
  const JSONSchema compact = SimplifySchema(full);
  // The compact schema is written and parsed again, so the checks below see what a client would
  // receive and not just the fields of the struct.
  Result<json::Value> parsed = json::Parse(enc(compact));
  ASSERT_TRUE(parsed.ok());
  const boost::json::object& o = parsed.value().as_object();
  EXPECT_EQ(o.at("type"), "object");
  EXPECT_EQ(o.at("required"), boost::json::parse(R"(["url","path"])"));
  EXPECT_FALSE(o.contains("additionalProperties"));
  EXPECT_EQ(o.at("description").as_string(),
            "DOWNLOAD FILES from the internet using HTTP/HTTPS protocols. Supports GET, POST, and other HTTP methods "
            "with custom headers and request body. Download...");
  const boost::json::object& props = o.at("properties").as_object();
  // Compaction strips details from the properties but must not lose a property.
  EXPECT_EQ(props.size(), full.Properties->size());

  const boost::json::object& method = props.at("method").as_object();
  // Array comparison respects order, so the enum values must also keep their sequence.
  EXPECT_EQ(method.at("enum"), boost::json::parse(R"(["GET","POST","PUT","DELETE","HEAD","PATCH","OPTIONS"])"));
  EXPECT_EQ(method.at("default"), "GET");
  EXPECT_EQ(props.at("timeout").as_object().at("default"), 30);
  EXPECT_EQ(props.at("skip_tls_verify").as_object().at("default"), false);  // a set default, written
  EXPECT_EQ(props.at("url").as_object().at("description").as_string(),
            "The URL to download from. Must be a valid HTTP or HTTPS URL.");

  for (const auto& [name, prop] : props) {
    SCOPED_TRACE(std::string(name));
    for (const char* dropped :
         {"pattern", "minLength", "maxLength", "minimum", "maximum", "examples", "format", "nullable"}) {
      EXPECT_FALSE(prop.as_object().contains(dropped)) << dropped;
    }
  }
  // The catalogue entry itself is untouched.
  EXPECT_EQ(full.Properties->at("url").Pattern, "^https?://.*$");
  // A fresh lookup shows that simplifying did not alter the stored catalogue either, in addition
  // to the local copy checked above.
  EXPECT_EQ(GetToolSchema("download_file").Properties->at("timeout").Maximum, std::optional<double>(300));
}

TEST(SchemaSimplify, ArgumentlessToolAndAbsentParts) {
  // Comparing the whole text also fixes the member order: type, properties, required, description.
  EXPECT_EQ(enc(SimplifySchema(GetToolSchema("get_system_info"))),
            R"({"type":"object","properties":{},"required":[],"description":"GET COMPREHENSIVE SYSTEM INFORMATION )"
            R"(about the current machine. Returns: 1) Operating system details, 2) CPU model, cores and usage, )"
            R"(3) Memory and swa..."})");

  // An absent property map becomes an empty one; an absent required list stays absent.
  JSONSchema bare{.Type = "object", .AdditionalProperties = false};
  // The AdditionalProperties set above is dropped and the empty description is left out. The
  // absent required list is written as null, which differs from the [] of a list that is present
  // but empty.
  EXPECT_EQ(enc(SimplifySchema(bare)), R"({"type":"object","properties":{},"required":null})");
}

TEST(SchemaCatalogue, FallbackForUnknownNames) {
  // "Create_File" shows that lookup is case sensitive: it gets the fallback although create_file
  // exists.
  for (const char* name : {"", "no_such_tool", "Create_File"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(enc(GetToolSchema(name)), R"({"type":"object","properties":{},"required":[]})");
  }
}

TEST(SchemaCatalogue, LookupReturnsACopy) {
  JSONSchema mine = GetToolSchema("read_file");
  // Clearing the properties would damage later lookups if the caller shared them with the
  // catalogue.
  mine.Properties->clear();
  mine.Description = "changed";
  EXPECT_EQ(GetToolSchema("read_file").Properties->size(), 3u);
  EXPECT_NE(GetToolSchema("read_file").Description, "changed");
}

// Tells whether a JSON value matches a schema type name. An unknown name fits nothing, so a
// misspelled type fails wherever a default or example is checked.
bool fitsType(const json::Value& v, const std::string& type) {
  if (type == "string") return v.is_string();
  // The JSON library stores signed, unsigned and floating values as different kinds. Both integer
  // kinds are accepted, but a value held as a double is not, whereas "number" takes all three.
  if (type == "integer") return v.is_int64() || v.is_uint64();
  if (type == "number") return v.is_number();
  if (type == "boolean") return v.is_bool();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  return false;
}

TEST(SchemaCatalogue, EveryEntryIsAWellFormedObjectSchema) {
  const std::set<std::string> knownTypes = {"string", "integer", "number", "boolean", "array", "object"};
  const auto& names = ToolSchemaNames();
  const std::size_t tools = testutil::TableToolNames().size();
  ASSERT_EQ(names.size(), tools);
  // A set drops duplicates, so an equal size proves that no name is listed twice.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), tools);

  for (const std::string& tool : names) {
    SCOPED_TRACE(tool);
    JSONSchema s = GetToolSchema(tool);
    EXPECT_EQ(s.Type, "object");
    // These two are ASSERTs because the loops below dereference both optionals.
    ASSERT_TRUE(s.Properties.has_value());  // present, also when empty
    ASSERT_TRUE(s.Required.has_value());
    EXPECT_FALSE(s.Description.empty());
    EXPECT_FALSE(s.AdditionalProperties.has_value());
    for (const std::string& req : *s.Required) {
      EXPECT_TRUE(s.Properties->count(req)) << "required " << req;
    }

    for (const auto& [name, p] : *s.Properties) {
      SCOPED_TRACE(name);
      EXPECT_TRUE(knownTypes.count(p.Type)) << p.Type;
      EXPECT_FALSE(p.Description.empty());
      // Checked in both directions: an array must describe its elements, and nothing else may.
      EXPECT_EQ(p.ItemsOf.has_value(), p.Type == "array");
      if (p.ItemsOf) {
        EXPECT_TRUE(knownTypes.count(p.ItemsOf->Type));
      }
      // Null stands for no default, so 0, false and an empty string are still checked as real
      // defaults.
      if (!p.Default.is_null()) {
        EXPECT_TRUE(fitsType(p.Default, p.Type)) << json::Marshal(p.Default).value();
      }
      if (p.Enum) {
        EXPECT_EQ(p.Type, "string");
        if (!p.Default.is_null()) {
          std::string def(p.Default.as_string());
          EXPECT_NE(std::find(p.Enum->begin(), p.Enum->end(), def), p.Enum->end());
        }
      }
      if (p.Minimum || p.Maximum) {
        EXPECT_TRUE(p.Type == "integer" || p.Type == "number");
      }
      if (p.Minimum && p.Maximum) {
        EXPECT_LE(*p.Minimum, *p.Maximum);
      }
      // The range check covers defaults stored as signed integers, and each limit is tested on its
      // own because either may be unset.
      if (p.Default.is_int64()) {
        if (p.Minimum) {
          EXPECT_GE(p.Default.as_int64(), *p.Minimum);
        }
        if (p.Maximum) {
          EXPECT_LE(p.Default.as_int64(), *p.Maximum);
        }
      }
      if (p.MinLength) {
        EXPECT_EQ(p.Type, "string");
        EXPECT_EQ(*p.MinLength, 1);
      }
      EXPECT_FALSE(p.MaxLength.has_value());
      EXPECT_TRUE(p.Format.empty());
      EXPECT_FALSE(p.Nullable);
      if (p.Examples) {
        for (const json::Value& e : *p.Examples) {
          EXPECT_TRUE(fitsType(e, p.Type)) << json::Marshal(e).value();
          // An array example is checked twice: as a whole against "array" above, and here element
          // by element against the declared element type.
          if (p.ItemsOf && e.is_array()) {
            for (const json::Value& item : e.as_array()) {
              EXPECT_TRUE(fitsType(item, p.ItemsOf->Type));
            }
          }
          if (p.Enum && e.is_string()) {
            EXPECT_NE(std::find(p.Enum->begin(), p.Enum->end(), std::string(e.as_string())), p.Enum->end());
          }
        }
      }
    }
    // Catalogue texts are plain ASCII, and the written entry reads back as JSON.
    std::string written = enc(s);
    for (char ch : written) {
      // The cast matters: where char is signed, bytes from 0x80 up are negative and would pass the
      // comparison without it.
      EXPECT_LT(static_cast<unsigned char>(ch), 0x80) << "non-ASCII in " << tool;
    }
    EXPECT_TRUE(json::Parse(written).ok());
  }
}

// The one list of objects among the arguments: its members are published in the full and the
// compact listing alike, are exactly what the request record reads, and are checked one by one.
TEST(SchemaCatalogue, EditFileDescribesTheMembersOfEachEdit) {
  const JSONSchema full = GetToolSchema("edit_file");
  const JSONSchema compact = SimplifySchema(full);
  std::set<std::string> recordKeys;
  // The expected names come from the table used to read the record, not from a list kept here. A
  // member added to only one side therefore breaks the set comparison below.
  for (const auto& e : json::ReadTable<types::FileEdit>::Get().entries) recordKeys.emplace(e.key);
  for (const JSONSchema* s : {&full, &compact}) {
    const Property& edits = s->Properties->at("edits");
    ASSERT_TRUE(edits.ItemsOf.has_value());
    EXPECT_EQ(edits.ItemsOf->Type, "object");
    ASSERT_TRUE(edits.ItemsOf->Properties);
    std::set<std::string> members;
    for (const auto& [name, prop] : *edits.ItemsOf->Properties) {
      members.insert(name);
      EXPECT_FALSE(prop.Description.empty()) << name;
    }
    EXPECT_EQ(members, recordKeys);
    EXPECT_EQ(edits.ItemsOf->Required, (std::vector<std::string>{"old_text", "new_text"}));
    EXPECT_EQ(*s->Required, (std::vector<std::string>{"path", "edits"}));
  }
  // Compaction reaches into the members of array elements too, not just the top-level properties.
  EXPECT_FALSE(compact.Properties->at("edits").ItemsOf->Properties->at("old_text").Examples.has_value());

  Result<json::Value> written = json::Parse(enc(full));
  ASSERT_TRUE(written.ok());
  // Compiling the published JSON checks that the validator understands the nested member
  // descriptions.
  Result<std::shared_ptr<const mcp::Schema>> check = mcp::Schema::Compile(written.value());
  ASSERT_TRUE(check.ok()) << check.error().message();
  // An empty new_text is accepted: the member must be there, but it may be empty.
  EXPECT_TRUE(
      check.value()->Validate(boost::json::parse(R"({"path":"a","edits":[{"old_text":"x","new_text":""}]})")).ok());
  Status bad = check.value()->Validate(boost::json::parse(R"({"path":"a","edits":[{"old_text":"x","new_text":1}]})"));
  ASSERT_FALSE(bad.ok());
  // The message gives the full path to the bad value, including the index in the list, so the
  // caller can tell which edit is wrong.
  EXPECT_EQ(bad.error().message(), "argument \"edits[0].new_text\": expected string, got integer");
}

TEST(SchemaCatalogue, ArgumentlessToolsHaveEmptyPropertiesAndRequired) {
  for (const char* tool : {"get_command_blacklist", "get_working_directory", "get_system_info", "clear_command_history",
                           "get_permission_level"}) {
    SCOPED_TRACE(tool);
    std::string written = enc(GetToolSchema(tool));
    EXPECT_NE(written.find(R"("properties":{},"required":[])"), std::string::npos) << written;
  }
  // A zero or false default is a set value and is written; an unset limit is left out.
  std::string deleteDir = enc(GetToolSchema("delete_directory"));
  EXPECT_NE(deleteDir.find(R"("default":true)"), std::string::npos);
  std::string exec = enc(GetToolSchema("execute_command"));
  // The search string has to match without gaps, so it also proves that no "maximum" is written
  // between "minimum" and "examples".
  EXPECT_NE(exec.find(R"("default":0,"minimum":0,"examples":[30,60,300,600,0])"), std::string::npos) << exec;
}

// A listing cut at the entry limit says "truncated": true; the output schemas name the member
// without requiring it, so a whole listing (which leaves it out) and a cut one both fit.
TEST(OutputSchemas, ListingsMayCarryTruncated) {
  for (json::Value schema : {OutputSchemaFor<types::ListDirResponse>(), OutputSchemaFor<types::SearchResponse>()}) {
    SCOPED_TRACE(boost::json::serialize(schema));
    EXPECT_EQ(schema.at("properties").at("truncated"), boost::json::parse(R"({"type":"boolean"})"));
    // The exact comparison keeps "truncated" out of the required list; adding it there would make
    // whole listings fail validation.
    EXPECT_EQ(schema.at("required"), boost::json::parse(R"(["files"])"));
    Result<std::shared_ptr<const mcp::Schema>> check = mcp::Schema::Compile(schema);
    ASSERT_TRUE(check.ok()) << check.error().message();
    EXPECT_TRUE(check.value()->Validate(boost::json::parse(R"({"files":[]})")).ok());
    EXPECT_TRUE(check.value()->Validate(boost::json::parse(R"({"files":[],"truncated":true})")).ok());
    // Optional does not mean unchecked: when the member is present it must be a boolean, and the
    // string "yes" is refused.
    EXPECT_FALSE(check.value()->Validate(boost::json::parse(R"({"files":[],"truncated":"yes"})")).ok());
  }
}

}  // namespace
}  // namespace harborvault::tools
