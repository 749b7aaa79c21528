// Service configuration lists and queries at the appliance's fixed paths: the key lists read from
// the merged view and written to one layer, service names, string values and the package test.
#include "servicecfg_fixture.h"

#include <json-c/json.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "vexa/service.h"
#include "vlibc/error.h"
#include "vlibc/list.h"

namespace {

using namespace svccfg_test;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

// Copies the list's entries into a vector in index order, bounded by its count field, so gmock
// matchers can compare them.
std::vector<std::string> Entries(const VLIBC_STR_LIST *list)
{
    std::vector<std::string> out;
    for (int i = 0; i < list->count; ++i) {
        out.emplace_back(VLIBCListGet(list, i));
    }
    return out;
}

// Each test starts from the fixture's emptied layer directories and a fresh list made by
// VLIBCListAlloc(512), which TearDown frees; the library calls that append take &list_.
class ServiceQueryTest : public ServiceCfgTest {
protected:
    void SetUp() override
    {
        ServiceCfgTest::SetUp();
        list_ = VLIBCListAlloc(512);
        ASSERT_NE(list_, nullptr);
    }
    void TearDown() override { VLIBCListFree(list_); }

    VLIBC_STR_LIST *list_ = nullptr;
};

// Walks the key table up to the row whose szKey is null and renders each row as
// parent/key@bit:layer, with an empty parent for top-level keys. The bits are single powers of two
// from 1 to 256, and custom is the only row with layer 2. The writing test below stores it in the
// runtime file, while layer-1 rows such as volume go to the override file.
TEST_F(ServiceQueryTest, KeyTableRowsAndLayers)
{
    const VEXA_SERVICECFG_KEY *row = VEXAServiceCfgKeyTableGet();
    std::vector<std::string> keys;
    for (; row->szKey != nullptr; ++row) {
        keys.push_back(std::string(row->szParent ? row->szParent : "") + "/" + row->szKey + "@" +
                       std::to_string(row->bit) + ":" + std::to_string(row->layer));
    }
    EXPECT_THAT(keys, ElementsAre("required_resource/volume@1:1", "required_resource/share@2:1", "/custom@128:2",
                                  "init_job_map/upstart@4:1", "init_job_map/sysv@8:1", "/required_vexaservice@16:1",
                                  "/conflict_vexaservice@32:1", "/firewall_section_map@64:1",
                                  "/request_service@256:1"));
}

TEST_F(ServiceQueryTest, ReadingAKeyListAppendsEachStringOnce)
{
    Write(Base("svc"), ValidBase(R"("custom": ["base-only"], "required_resource": {"volume": ["v1"]})"));
    Write(Runtime("svc"), R"({"custom": ["a", 7, "b", "a", {"x": 1}]})");
    ASSERT_EQ(VLIBCListAppend(&list_, "earlier"), 0);
    // VLIBCListAppend returns the new entry's index, hence 0 and 1. Only string elements count and
    // strings already in the list are skipped. Trace: a is appended, 7 skipped, b and a already
    // present, the object skipped, leaving earlier, b, a; the base's own custom list is not
    // consulted.
    ASSERT_EQ(VLIBCListAppend(&list_, "b"), 1);

    EXPECT_EQ(VEXAServiceCfgConfigInfoGet("svc", VEXA_SERVICECFG_CUSTOM, &list_), 0);
    EXPECT_THAT(Entries(list_), ElementsAre("earlier", "b", "a")) << "runtime layer wins; no doubles";
    EXPECT_EQ(VEXAServiceCfgConfigInfoGet("svc", VEXA_SERVICECFG_CUSTOM, &list_), 0);
    EXPECT_EQ(list_->count, 3) << "a second read adds nothing";

    VLIBCListReset(list_);
    EXPECT_EQ(VEXAServiceCfgConfigInfoGet("svc", VEXA_SERVICECFG_VOLUME, &list_), 0);
    EXPECT_THAT(Entries(list_), ElementsAre("v1"));
    VLIBCListReset(list_);
    // Keys that are missing, parents that are missing: nothing added, success.
    for (unsigned bit : {VEXA_SERVICECFG_SHARE, VEXA_SERVICECFG_SYSV, VEXA_SERVICECFG_REQUEST_SERVICE}) {
        EXPECT_EQ(VEXAServiceCfgConfigInfoGet("svc", bit, &list_), 0) << bit;
    }
    EXPECT_EQ(list_->count, 0);
}

TEST_F(ServiceQueryTest, ReadingAKeyListRefusesBadArgumentsAndContent)
{
    Write(Base("svc"), ValidBase());
    // 0x200 is beyond the table, 0x03 names two keys and 0 names none. An unrelated error is set
    // first, so each check proves this call recorded BAD_PARAMETER.
    for (unsigned bit : {0x200u, 0x03u, 0u}) {
        VLIBCErrorSet(0x0100, "other", 1);
        EXPECT_EQ(VEXAServiceCfgConfigInfoGet("svc", bit, &list_), -1) << bit;
        EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER) << bit;
    }
    EXPECT_EQ(VEXAServiceCfgConfigInfoGet(nullptr, VEXA_SERVICECFG_CUSTOM, &list_), -1);
    EXPECT_EQ(VEXAServiceCfgConfigInfoGet("svc", VEXA_SERVICECFG_CUSTOM, nullptr), -1);
    VLIBC_STR_LIST *none = nullptr;
    EXPECT_EQ(VEXAServiceCfgConfigInfoGet("svc", VEXA_SERVICECFG_CUSTOM, &none), -1);
    // A service with no base file has nothing to read, so the call fails.
    EXPECT_EQ(VEXAServiceCfgConfigInfoGet("absent", VEXA_SERVICECFG_CUSTOM, &list_), -1);

    // An override that makes a parent a string: the reading side refuses it.
    Write(Override("svc"), R"({"required_resource": "all"})");
    // The override supplies a string where the table expects required_resource to be an object
    // holding volume.
    EXPECT_EQ(VEXAServiceCfgConfigInfoGet("svc", VEXA_SERVICECFG_VOLUME, &list_), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_JSON_CONTENT);
}

// VEXAServiceCfgListGetFromArray returns 0 when the key is missing or not an array. Otherwise it
// returns the list's count after appending the array's new strings. Trace: empty adds nothing and
// returns 3; arr adds n1 and n2, skips the duplicate old1, and returns 5.
TEST_F(ServiceQueryTest, ListFromArray)
{
    json_object *obj = json_tokener_parse(R"({"text": "x", "arr": ["n1", "n2", "old1"], "empty": []})");
    ASSERT_NE(obj, nullptr);
    for (const char *e : {"old1", "old2", "old3"}) {
        ASSERT_GE(VLIBCListAppend(&list_, e), 0);
    }
    EXPECT_EQ(VEXAServiceCfgListGetFromArray(obj, "text", &list_), 0);
    EXPECT_EQ(VEXAServiceCfgListGetFromArray(obj, "missing", &list_), 0);
    EXPECT_EQ(VEXAServiceCfgListGetFromArray(obj, "empty", &list_), 3);
    EXPECT_EQ(VEXAServiceCfgListGetFromArray(obj, "arr", &list_), 5);
    EXPECT_THAT(Entries(list_), ElementsAre("old1", "old2", "old3", "n1", "n2"));
    json_object *str = json_object_new_string("s");
    EXPECT_EQ(VEXAServiceCfgListGetFromArray(str, "arr", &list_), 0) << "no keys in a non-object";
    json_object_put(str);
    EXPECT_EQ(VEXAServiceCfgListGetFromArray(nullptr, "arr", &list_), -1);
    EXPECT_EQ(VEXAServiceCfgListGetFromArray(obj, nullptr, &list_), -1);
    EXPECT_EQ(VEXAServiceCfgListGetFromArray(obj, "arr", nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    json_object_put(obj);
}

TEST_F(ServiceQueryTest, WritingAKeyListChangesOnlyItsLayer)
{
    Write(Base("svc"), ValidBase(R"("custom": ["from-base"])"));
    const std::string baseBefore = Read(Base("svc"));

    // Custom goes to the runtime layer, created when missing.
    ASSERT_GE(VLIBCListAppend(&list_, "one"), 0);
    ASSERT_GE(VLIBCListAppend(&list_, "two"), 0);
    // The write touches only the runtime file: the base is compared byte for byte with its earlier
    // text, and no override file appears.
    ASSERT_EQ(VEXAServiceCfgConfigInfoSet("svc", VEXA_SERVICECFG_CUSTOM, list_), 0);
    EXPECT_EQ(JsonOf(Runtime("svc")), R"({"custom":["one","two"]})");
    EXPECT_EQ(Read(Base("svc")), baseBefore);
    EXPECT_FALSE(fs::exists(Override("svc")));

    // An empty list removes the key; the merged view then shows the base's list again.
    VLIBCListReset(list_);
    // The emptied list removes custom but leaves the runtime file behind as {}. The following read
    // starts from the emptied list and falls through to the base layer.
    ASSERT_EQ(VEXAServiceCfgConfigInfoSet("svc", VEXA_SERVICECFG_CUSTOM, list_), 0);
    EXPECT_EQ(JsonOf(Runtime("svc")), "{}");
    ASSERT_EQ(VEXAServiceCfgConfigInfoGet("svc", VEXA_SERVICECFG_CUSTOM, &list_), 0);
    EXPECT_THAT(Entries(list_), ElementsAre("from-base"));
    // No list at all, no runtime file yet: an empty object is written.
    fs::remove(Runtime("svc"));
    ASSERT_EQ(VEXAServiceCfgConfigInfoSet("svc", VEXA_SERVICECFG_CUSTOM, nullptr), 0);
    EXPECT_EQ(JsonOf(Runtime("svc")), "{}");

    // Nested keys go to the override layer; a missing or non-object parent becomes an object.
    const struct {
        const char *name;
        const char *overrideBefore;
        const char *overrideAfter;
    } cases[] = {
        {"no override file", nullptr, R"({"required_resource":{"volume":["v2","v1"]}})"},
        {"parent missing", R"({"keep": 1})", R"({"keep":1,"required_resource":{"volume":["v2","v1"]}})"},
        {"parent a string", R"({"required_resource": "all"})", R"({"required_resource":{"volume":["v2","v1"]}})"},
        {"siblings stay", R"({"required_resource": {"share": ["s"], "volume": ["old"]}})",
         R"({"required_resource":{"share":["s"],"volume":["v2","v1"]}})"},
    };
    VLIBCListReset(list_);
    ASSERT_GE(VLIBCListAppend(&list_, "v2"), 0);
    ASSERT_GE(VLIBCListAppend(&list_, "v1"), 0);
    // The file keeps the list's order, v2 then v1. In the siblings case share survives while
    // volume's old list is replaced whole. An existing member such as keep stays ahead of the
    // added required_resource.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Override("svc"));
        if (c.overrideBefore != nullptr) {
            Write(Override("svc"), c.overrideBefore);
        }
        ASSERT_EQ(VEXAServiceCfgConfigInfoSet("svc", VEXA_SERVICECFG_VOLUME, list_), 0);
        EXPECT_EQ(JsonOf(Override("svc")), c.overrideAfter);
    }
}

TEST_F(ServiceQueryTest, WritingAKeyListRefusesWhatItCannotKeep)
{
    Write(Base("svc"), ValidBase());
    ASSERT_GE(VLIBCListAppend(&list_, "x"), 0);
    // 0x200 is outside the table and 0x81 combines the custom and volume bits; a write needs
    // exactly one known key.
    for (unsigned bit : {0x200u, 0x81u}) {
        EXPECT_EQ(VEXAServiceCfgConfigInfoSet("svc", bit, list_), -1) << bit;
        EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    }
    EXPECT_EQ(VEXAServiceCfgConfigInfoSet(nullptr, VEXA_SERVICECFG_CUSTOM, list_), -1);

    // A runtime file holding JSON that is no object is dropped by the reader, so nothing is written.
    SyslogSince log;
    Write(Runtime("svc"), "[]");
    EXPECT_EQ(VEXAServiceCfgConfigInfoSet("svc", VEXA_SERVICECFG_CUSTOM, list_), -1);
    EXPECT_TRUE(log.Has("Failed to get json object for set service config info"));
}

// Every reader takes a layer that does not parse for an empty object, so the write-back replaces
// it; one that held something is named in the log first.
TEST_F(ServiceQueryTest, WritingAKeyListReplacesALayerThatDoesNotParse)
{
    const struct {
        const char *name;
        const char *runtime;
        bool named;
    } cases[] = {
        {"empty file", "", false},
        {"JSON null", "null", true},
        {"damaged", R"({"custom": ["a", "b"], "other": tru)", true},
    };
    Write(Base("svc"), ValidBase());
    ASSERT_GE(VLIBCListAppend(&list_, "x"), 0);
    // Each case writes a runtime file that does not parse. The result replaces its whole content,
    // so the damaged file's a, b list and its other member are lost rather than merged.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Write(Runtime("svc"), c.runtime);
        // The log is captured per case, after the file is written, so one case's line cannot count
        // for the next.
        SyslogSince log;
        EXPECT_EQ(VEXAServiceCfgConfigInfoSet("svc", VEXA_SERVICECFG_CUSTOM, list_), 0);
        EXPECT_EQ(JsonOf(Runtime("svc")), R"({"custom":["x"]})");
        const std::string line = "[" + Runtime("svc") + "] is not a json format file, replaced";
        // An empty file is replaced silently, while JSON null and the cut-short object both
        // produce the named line.
        EXPECT_EQ(log.Has(line), c.named) << line;
    }
}

// Mirrors an upgrade step: read the merged custom list, remove nvo-upgrade by its index, and write
// the rest back. The write drops and re-adds custom, so in the first case it lands after keep. In
// the second case the emptied list removes the key and leaves {}.
TEST_F(ServiceQueryTest, UpgradeEntryLeavesTheCustomList)
{
    const struct {
        const char *name;
        const char *runtime;
        const char *after;
    } cases[] = {
        {"others remain in order", R"({"custom": ["a", "nvo-upgrade", "b"], "keep": "x"})",
         R"({"keep":"x","custom":["a","b"]})"},
        {"only entry: no custom at all", R"({"custom": ["nvo-upgrade"]})", "{}"},
    };
    // The base has no custom key, so the list that is read comes only from the runtime file.
    Write(Base("svc"), ValidBase());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Write(Runtime("svc"), c.runtime);
        VLIBCListReset(list_);
        ASSERT_EQ(VEXAServiceCfgConfigInfoGet("svc", VEXA_SERVICECFG_CUSTOM, &list_), 0);
        const int index = VLIBCListFind(list_, "nvo-upgrade");
        ASSERT_GE(index, 0);
        ASSERT_NE(VLIBCListRemove(list_, index), nullptr);
        ASSERT_EQ(VEXAServiceCfgConfigInfoSet("svc", VEXA_SERVICECFG_CUSTOM, list_), 0);
        EXPECT_EQ(JsonOf(Runtime("svc")), c.after);
    }
}

// VEXAServiceEnum appends to the list it is given, so earlier stays at index 0. c.cfg does not
// parse, so it is left out of the names and moved into the error subdirectory. The order of a and
// b is not fixed.
TEST_F(ServiceQueryTest, ServiceNames)
{
    Write(Base("a"), ValidBase());
    Write(Base("b"), ValidBase());
    Write(Base("c"), "{");
    ASSERT_GE(VLIBCListAppend(&list_, "earlier"), 0);
    ASSERT_EQ(VEXAServiceEnum(&list_), 0);
    ASSERT_EQ(list_->count, 3);
    EXPECT_STREQ(VLIBCListGet(list_, 0), "earlier");
    const std::vector<std::string> names = Entries(list_);
    EXPECT_THAT(std::vector<std::string>(names.begin() + 1, names.end()), UnorderedElementsAre("a", "b"));
    EXPECT_TRUE(fs::exists(kBaseDir + "/error/c.cfg"));
    EXPECT_EQ(VEXAServiceEnum(nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
}

// The call returns 1 when the value is found and 0 when it is missing, leaving the buffer as it
// was. It returns -1 for a non-string value, a zero size or a service with no base. A size of 4
// keeps three characters plus the terminator, so abcdef becomes abc, and late is read from the
// runtime layer.
TEST_F(ServiceQueryTest, StringValues)
{
    Write(Base("svc"), ValidBase(R"("long": "abcdef", "num": 3)"));
    Write(Runtime("svc"), R"({"late": "run"})");
    char buffer[64];
    std::strcpy(buffer, "untouched");
    EXPECT_EQ(VEXAServiceCfgStringValueGet("svc", "missing", buffer, sizeof buffer), 0);
    EXPECT_STREQ(buffer, "untouched");
    EXPECT_EQ(VEXAServiceCfgStringValueGet("svc", "late", buffer, sizeof buffer), 1);
    EXPECT_STREQ(buffer, "run");
    EXPECT_EQ(VEXAServiceCfgStringValueGet("svc", "long", buffer, 4), 1);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(VEXAServiceCfgStringValueGet("svc", "num", buffer, sizeof buffer), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_JSON_CONTENT);
    EXPECT_EQ(VEXAServiceCfgStringValueGet("svc", "long", buffer, 0), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(VEXAServiceCfgStringValueGet("none", "long", buffer, sizeof buffer), -1);
}

// Only the exact string yes counts; different case, a trailing blank, a non-string or a long value
// starting with yes all give 0. An empty base entry means ValidBase with no extra member. Without
// a base file, even a runtime yes gives 0.
TEST_F(ServiceQueryTest, PackageTest)
{
    const struct {
        const char *name;
        const char *base;     // null: no base file
        const char *runtime;  // null: no runtime file
        int expected;
    } cases[] = {
        {"yes", R"("is_package": "yes")", nullptr, 1},
        {"yes from the runtime layer", "", R"({"is_package": "yes"})", 1},
        {"letter case differs", R"("is_package": "Yes")", nullptr, 0},
        {"trailing blank", R"("is_package": "yes ")", nullptr, 0},
        {"no", R"("is_package": "no")", nullptr, 0},
        {"not a string", R"("is_package": true)", nullptr, 0},
        {"long value starting with yes", R"("is_package": "yesyesyesyesyesyesyesyesyesyesyesyes")", nullptr, 0},
        {"missing key", "", nullptr, 0},
        {"no base file", nullptr, R"({"is_package": "yes"})", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Base("svc"));
        fs::remove(Runtime("svc"));
        if (c.base != nullptr) {
            Write(Base("svc"), ValidBase(c.base));
        }
        if (c.runtime != nullptr) {
            Write(Runtime("svc"), c.runtime);
        }
        EXPECT_EQ(VEXAServiceIsPackage("svc"), c.expected);
    }
    SyslogSince log;
    // A null name yields 0 rather than -1, but it still records BAD_PARAMETER and logs the failed
    // argument check.
    EXPECT_EQ(VEXAServiceIsPackage(nullptr), 0);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_TRUE(log.Has("Invaild Argument (((void *)0) != szService)=[0]"));
}

}  // namespace
