// Service configuration files at the appliance's fixed paths: layer paths, reading one layer and
// the merged view, validation of base files, the atomic writer, and the enumeration.
#include "servicecfg_fixture.h"

#include <json-c/json.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>

#include "vexa/service.h"
#include "vlibc/error.h"
#include "vlibc/list.h"

namespace {

using namespace svccfg_test;

TEST_F(ServiceCfgTest, LayerPaths)
{
    char path[4095];
    // Layers 0, 1 and 2 are the base, override and runtime directories, each holding the service
    // name plus ".cfg".
    ASSERT_EQ(VEXAServiceCfgConfigPathGet(0, "svc", path, sizeof path), 0);
    EXPECT_STREQ(path, "/usr/vexa/etc/vexaservice.d/svc.cfg");
    ASSERT_EQ(VEXAServiceCfgConfigPathGet(1, "svc", path, sizeof path), 0);
    EXPECT_STREQ(path, "/usr/vexa/etc/vexaservice.override/svc.cfg");
    ASSERT_EQ(VEXAServiceCfgConfigPathGet(2, "svc", path, sizeof path), 0);
    EXPECT_STREQ(path, "/run/vexaservice/service/svc.cfg");

    // Only 0 to 2 are layers; 3 and -1 are refused.
    for (int layer : {3, -1}) {
        SyslogSince log;
        // A different code is set first, so the check after the call proves the call replaced it.
        VLIBCErrorSet(0x0100, "other", 1);
        EXPECT_EQ(VEXAServiceCfgConfigPathGet(layer, "svc", path, sizeof path), -1) << layer;
        EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
        // Unlike the null and size checks, a bad layer is refused without a syslog line.
        EXPECT_TRUE(log.Lines().empty()) << "layer " << layer;
    }
}

TEST_F(ServiceCfgTest, PathIsCutToTheBufferButNeverUsedCut)
{
    char path[10];
    // Filling with 'z' shows that the call itself terminates the cut string.
    std::memset(path, 'z', sizeof path);
    // Ten bytes hold nine characters and the terminator, so "/run/vexaservice/service/svc.cfg"
    // becomes "/run/vexa" while the call still returns 0.
    EXPECT_EQ(VEXAServiceCfgConfigPathGet(2, "svc", path, sizeof path), 0);
    EXPECT_STREQ(path, "/run/vexa");

    // A service whose runtime path fills the readers' 4095-byte buffer exactly: cut by one
    // character it names another file, which must never be read or written in its place.
    std::string service;
    // Builds segments of up to 200 's' joined by '/' until the name is 4066 characters. The
    // runtime prefix adds 25 and ".cfg" adds 4, giving 25 + 4066 + 4 = 4095.
    while (service.size() < 4066) {
        service += std::string(std::min<size_t>(200, 4066 - service.size() - (service.empty() ? 0 : 1)), 's');
        service += service.size() < 4066 ? "/" : "";
    }
    ASSERT_EQ(Runtime(service).size(), 4095u);
    // Dropping the last character leaves a path ending in ".cf". It is seeded with content so that
    // any read or write through the cut path would show.
    const std::string cutPath = Runtime(service).substr(0, 4094);
    Write(cutPath, R"({"cut": 1})");
    json_object *obj = json_object_new_object();
    // The base and override prefixes are 28 characters, so for layers 0 and 1 the path is even
    // longer. Reading and writing fail with BUFFER_TOO_SMALL on every layer.
    for (int layer : {0, 1, 2}) {
        SCOPED_TRACE(layer);
        SyslogSince log;
        VLIBCErrorSet(0, "", 0);
        EXPECT_EQ(VEXAServiceCfgRootObjectGet(service.c_str(), layer), nullptr);
        EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BUFFER_TOO_SMALL);
        EXPECT_TRUE(log.Has("Fail to get config for service ["));
        VLIBCErrorSet(0, "", 0);
        EXPECT_EQ(VEXAServiceCfgRootObjectSet(service.c_str(), obj, layer), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BUFFER_TOO_SMALL);
    }
    json_object_put(obj);
    // ConfigInfoSet with this name fails too, and the seeded file keeps its content afterwards.
    EXPECT_EQ(VEXAServiceCfgConfigInfoSet(service.c_str(), VEXA_SERVICECFG_CUSTOM, nullptr), -1);
    EXPECT_EQ(Read(cutPath), R"({"cut": 1})");
}

TEST_F(ServiceCfgTest, BadArgumentsAreLoggedByName)
{
    char path[64];
    // Each case breaks one argument check. The log quotes the failed condition as source text, so
    // the expected strings follow that spelling exactly.
    const struct {
        const char *service;
        char *buffer;
        int size;
        const char *condition;
    } cases[] = {
        {nullptr, path, 64, "((void *)0) != szServ"},
        {"svc", nullptr, 64, "((void *)0) != szPath"},
        {"svc", path, 0, "0 < cbPath"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.condition);
        SyslogSince log;
        EXPECT_EQ(VEXAServiceCfgConfigPathGet(0, c.service, c.buffer, c.size), -1);
        EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
        EXPECT_TRUE(log.Has(std::string("Invaild Argument (") + c.condition + ")=[0]"));
    }
}

TEST_F(ServiceCfgTest, ReadingOneLayer)
{
    // A missing optional layer reads as an empty object; a missing base is no service.
    json_object *obj = VEXAServiceCfgRootObjectGet("svc", 2);
    EXPECT_EQ(JsonOf(obj), "{}");
    json_object_put(obj);
    {
        SyslogSince log;
        EXPECT_EQ(VEXAServiceCfgRootObjectGet("svc", 0), nullptr);
        EXPECT_TRUE(log.Has("service config for service [svc] is not exist"));
    }
    // A runtime file that is JSON but no object is removed.
    Write(Runtime("svc"), "[1, 2]");
    {
        SyslogSince log;
        // The file parses but is an array. The reader returns nullptr, logs the layer number and
        // the path, and deletes the file, so later reads of this layer find none.
        EXPECT_EQ(VEXAServiceCfgRootObjectGet("svc", 2), nullptr);
        EXPECT_TRUE(log.Has("Incorrect object format on service [svc] type [2] config, remove file "
                            "[/run/vexaservice/service/svc.cfg]"));
        EXPECT_FALSE(fs::exists(Runtime("svc")));
    }
    // A runtime file that is not JSON reads as empty and stays.
    Write(Runtime("svc"), "this is { not json");
    // Content that does not parse is treated like a missing runtime file, but the file is kept.
    obj = VEXAServiceCfgRootObjectGet("svc", 2);
    EXPECT_EQ(JsonOf(obj), "{}");
    json_object_put(obj);
    EXPECT_EQ(Read(Runtime("svc")), "this is { not json");

    // A base file must parse, be an object and validate.
    const struct {
        const char *name;
        std::string content;
        const char *line;
    } bases[] = {
        {"not JSON", "{", "Failed to validate service file [/usr/vexa/etc/vexaservice.d/svc.cfg]"},
        {"an array", "[]", "Incorrect object format on service [svc]"},
        {"breaks the rules", R"({"auto_start": "yes"})", "Failed to validate service file"},
    };
    // Each of the three faults in a base file gives nullptr and its own log line. Unlike an array
    // in the runtime layer, the base file is never deleted.
    for (const auto &b : bases) {
        SCOPED_TRACE(b.name);
        Write(Base("svc"), b.content);
        SyslogSince log;
        EXPECT_EQ(VEXAServiceCfgRootObjectGet("svc", 0), nullptr);
        EXPECT_TRUE(log.Has(b.line));
        EXPECT_TRUE(fs::exists(Base("svc"))) << "a reader never removes a base file";
    }
    // The reader returns the whole base object, including keys the validation does not know.
    Write(Base("svc"), ValidBase(R"("x": 1)"));
    obj = VEXAServiceCfgRootObjectGet("svc", 0);
    ASSERT_NE(obj, nullptr);
    json_object *x = nullptr;
    EXPECT_TRUE(json_object_object_get_ex(obj, "x", &x));
    json_object_put(obj);
}

TEST_F(ServiceCfgTest, MergedViewTakesEachTopLevelKeyFromTheLatestLayer)
{
    // The base sets a and b, the override replaces b, and the runtime layer adds c.
    Write(Base("svc"), ValidBase(R"("a": "base", "b": {"x": 1})"));
    Write(Override("svc"), R"({"b": {"y": 2}})");
    Write(Runtime("svc"), R"({"c": "run"})");
    json_object *merged = VEXAServiceCfgRootObjectGetMerged("svc");
    ASSERT_NE(merged, nullptr);
    json_object *v = nullptr;
    EXPECT_TRUE(json_object_object_get_ex(merged, "a", &v));
    ASSERT_TRUE(json_object_object_get_ex(merged, "b", &v));
    // b is {"y":2}, not {"x":1,"y":2}: a later layer replaces a top-level value whole rather than
    // merging into it.
    EXPECT_EQ(JsonOf(v), R"({"y":2})");
    EXPECT_TRUE(json_object_object_get_ex(merged, "c", &v));
    json_object_put(merged);

    // Layers that are no objects are skipped; a missing base gives no view at all.
    Write(Override("svc"), R"("text")");
    // With the override now a plain string, that layer is skipped and b comes from the base again.
    merged = VEXAServiceCfgRootObjectGetMerged("svc");
    ASSERT_NE(merged, nullptr);
    EXPECT_TRUE(json_object_object_get_ex(merged, "b", &v));
    EXPECT_EQ(JsonOf(v), R"({"x":1})");
    json_object_put(merged);
    EXPECT_EQ(VEXAServiceCfgRootObjectGetMerged("none"), nullptr);
    // A null name gives nullptr and sets BAD_PARAMETER.
    EXPECT_EQ(VEXAServiceCfgRootObjectGetMerged(nullptr), nullptr);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
}

TEST_F(ServiceCfgTest, ValidationAgainstTheRuleTable)
{
    // The rules the cases show: auto_start must be a string; init_job_map needs a non-empty
    // upstart array; sysv must be an array if present; required_resource must be an object whose
    // lists are non-empty; unknown keys pass.
    const struct {
        const char *name;
        std::string content;
        int result;
        const char *line;  // a line that must be logged, "" for none
    } cases[] = {
        {"minimal", ValidBase(), 0, ""},
        {"unknown keys allowed", ValidBase(R"("anything": [], "custom": 5)"), 0, ""},
        {"full resources", ValidBase(R"("required_resource": {"volume": ["v"], "share": ["s"], "custom": ["c"]})"),
         0, ""},
        {"empty upstart", R"({"auto_start": "yes", "init_job_map": {"upstart": []}})", -1,
         "[upstart] json array is empty"},
        {"boolean auto_start", R"({"auto_start": true, "init_job_map": {"upstart": ["j"]}})", -1,
         "[auto_start] json type is not correct"},
        {"empty optional volume", ValidBase(R"("required_resource": {"volume": []})"), -1,
         "[volume] json array is empty"},
        {"auto_start missing", R"({"init_job_map": {"upstart": ["j"]}})", -1, "required key [auto_start] not exist"},
        {"init_job_map missing", R"({"auto_start": "yes"})", -1, "required key [init_job_map] not exist"},
        {"upstart missing", R"({"auto_start": "yes", "init_job_map": {"sysv": ["s"]}})", -1,
         "required key [upstart] not exist"},
        {"resources not an object", ValidBase(R"("required_resource": "all")"), -1,
         "[required_resource] is not a json type object"},
        {"sysv not an array", R"({"auto_start": "yes", "init_job_map": {"upstart": ["j"], "sysv": "s"}})", -1,
         "[sysv] json type is not correct"},
        {"top level an array", "[1]", -1, "is not a json type object"},
        {"not JSON", "auto_start=yes", -1, "is not a json format file."},
    };
    const std::string path = Base("v");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Write(path, c.content);
        VLIBCErrorSet(0x0100, "other", 1);
        SyslogSince log;
        // Success leaves the preset code and logs nothing. Every failure, unparsable text
        // included, sets JSON_CONTENT and logs the matching line.
        EXPECT_EQ(VEXAServiceCfgValidate(path.c_str()), c.result);
        if (c.result != 0) {
            EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_JSON_CONTENT);
            EXPECT_TRUE(log.Has(c.line)) << c.line;
        } else {
            EXPECT_EQ(VLIBCErrorCodeGet(), 0x0100);
            EXPECT_TRUE(log.Lines().empty());
        }
    }
    // A rule failure ends with the file's own line.
    Write(path, R"({"auto_start": "yes", "init_job_map": {"upstart": []}})");
    SyslogSince log;
    EXPECT_EQ(VEXAServiceCfgValidate(path.c_str()), -1);
    // Exactly two lines are logged: the rule that failed, then the file-level line naming the
    // path.
    EXPECT_THAT(log.Lines(), testing::ElementsAre(testing::HasSubstr("[upstart] json array is empty"),
                                                  testing::HasSubstr("[" + path + "] CheckFromat failed")));

    // A missing file is reported as FILE_MISSING, not as a content error.
    EXPECT_EQ(VEXAServiceCfgValidate("/usr/vexa/etc/vexaservice.d/missing.cfg"), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_FILE_MISSING);
    EXPECT_EQ(VEXAServiceCfgValidate(nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
}

TEST_F(ServiceCfgTest, WriterReplacesTheFileWholeAndLeavesNoTemporary)
{
    json_object *obj = json_object_new_object();
    json_object_object_add(obj, "custom", json_object_new_string("v"));
    // The runtime directory does not exist yet: it is made, 0755 and 0:0.
    ASSERT_FALSE(fs::exists(kRuntimeDir));
    // Writing layer 2 creates the runtime directory when it is absent.
    ASSERT_EQ(VEXAServiceCfgRootObjectSet("svc", obj, 2), 0);
    struct stat st {};
    ASSERT_EQ(stat(kRuntimeDir.c_str(), &st), 0);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);
    ASSERT_EQ(stat(Runtime("svc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(JsonOf(Runtime("svc")), R"({"custom":"v"})");
    // JsonOf compares parsed content; the newline check is what shows the written text is
    // pretty-printed.
    EXPECT_NE(Read(Runtime("svc")).find('\n'), std::string::npos) << "pretty-printed";

    // Rewriting keeps mode 0644 even from a file with another mode.
    ASSERT_EQ(chmod(Runtime("svc").c_str(), 0600), 0);
    // The file was set to 0600 just before, yet after the write it is 0644 again.
    ASSERT_EQ(VEXAServiceCfgRootObjectWrite(Runtime("svc").c_str(), obj), 0);
    ASSERT_EQ(stat(Runtime("svc").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    // The rename fails when a non-empty directory stands at the target: it stays, no temporary.
    const std::string blocked = kRuntimeDir + "/blocked.cfg";
    // Writing a file inside makes blocked.cfg a non-empty directory, so renaming a file onto it
    // fails.
    Write(blocked + "/inside", "keep");
    VLIBCErrorSet(0x0100, "other", 1);
    EXPECT_EQ(VEXAServiceCfgRootObjectWrite(blocked.c_str(), obj), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_RENAME);
    EXPECT_EQ(Read(blocked + "/inside"), "keep");

    // Only the two target names may remain; a temporary left by either write would show up here.
    for (const auto &entry : fs::directory_iterator(kRuntimeDir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name == "svc.cfg" || name == "blocked.cfg") << "left behind: " << name;
    }

    // A file standing where the directory must be gives way to it.
    fs::remove_all("/run/vexaservice");
    // A regular file now stands at the parent directory's path; Set still succeeds and the
    // directory replaces the file.
    Write("/run/vexaservice", "not a directory");
    EXPECT_EQ(VEXAServiceCfgRootObjectSet("svc", obj, 2), 0);
    EXPECT_EQ(JsonOf(Runtime("svc")), R"({"custom":"v"})");

    // A null object is refused with BAD_PARAMETER, and so is layer 3.
    EXPECT_EQ(VEXAServiceCfgRootObjectSet("svc", nullptr, 2), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    EXPECT_EQ(VEXAServiceCfgRootObjectSet("svc", obj, 3), -1);
    // A target whose temporary name does not fit 4095 bytes: no temporary, the target stays.
    std::string longPath = kRuntimeDir;
    while (longPath.size() < 4086) {
        // Segments of at most 200 characters keep each directory name within the usual 255-byte
        // name limit, so the fixture can create the path. The loop ends at 4086 or 4087
        // characters, and ".cfg" takes the target to just over 4090.
        longPath += "/" + std::string(std::min<size_t>(200, 4086 - longPath.size()), 'd');
    }
    longPath += ".cfg";
    Write(longPath, "{}");
    VLIBCErrorSet(0, "", 0);
    EXPECT_EQ(VEXAServiceCfgRootObjectWrite(longPath.c_str(), obj), -1);
    // The write fails with OPEN and the target keeps its "{}".
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_OPEN);
    EXPECT_EQ(Read(longPath), "{}");
    {
        SyslogSince log;
        // Each null argument is logged with its own condition text.
        EXPECT_EQ(VEXAServiceCfgRootObjectWrite(nullptr, obj), -1);
        EXPECT_EQ(VEXAServiceCfgRootObjectWrite("/run/x.cfg", nullptr), -1);
        EXPECT_TRUE(log.Has("Invaild Argument (((void *)0) != szPath)=[0]"));
        EXPECT_TRUE(log.Has("Invaild Argument (NULL != pObj)=[0]"));
    }
    json_object_put(obj);
}

TEST_F(ServiceCfgTest, EnumerationListsValidBaseFilesAndMovesInvalidOnes)
{
    Write(Base("a"), ValidBase());
    Write(Base("b"), ValidBase());
    // No init_job_map, so this base file fails validation.
    Write(Base("c"), R"({"auto_start": "yes"})");
    // Neither file ends in ".cfg", and neither is listed or moved.
    Write(kBaseDir + "/readme.txt", "not a service");
    Write(kBaseDir + "/x", "short");
    Write(kBaseDir + "/sub.cfg/inner.cfg", "{");  // a directory is never looked at
    // An existing file under error/ must survive the move of another invalid file into that
    // directory.
    Write(kBaseDir + "/error/old.cfg", "{");

    VLIBC_STR_LIST *list = VLIBCListAlloc(512);
    ASSERT_NE(list, nullptr);
    // The list already holds an entry; enumeration appends after it and keeps "kept" at index 0.
    ASSERT_EQ(VLIBCListAppend(&list, "kept"), 0);
    ASSERT_EQ(VEXAServiceCfgEnum(&list), 0);
    std::set<std::string> listed;
    // Starting at 1 skips the entry made before the call. A set is used because the listing order
    // is not checked.
    for (int i = 1; i < list->count; ++i) {
        listed.insert(VLIBCListGet(list, i));
    }
    EXPECT_STREQ(VLIBCListGet(list, 0), "kept");
    EXPECT_EQ(listed, (std::set<std::string>{Base("a"), Base("b")}));
    // The invalid file is moved into error/ under the same name with its content, and is not
    // listed.
    EXPECT_FALSE(fs::exists(Base("c")));
    EXPECT_EQ(Read(kBaseDir + "/error/c.cfg"), R"({"auto_start": "yes"})");
    EXPECT_TRUE(fs::exists(kBaseDir + "/readme.txt"));
    EXPECT_TRUE(fs::exists(kBaseDir + "/x"));
    EXPECT_TRUE(fs::exists(kBaseDir + "/sub.cfg/inner.cfg"));
    EXPECT_TRUE(fs::exists(kBaseDir + "/error/old.cfg"));
    VLIBCListFree(list);

    // A null list pointer is refused with BAD_PARAMETER.
    EXPECT_EQ(VEXAServiceCfgEnum(nullptr), -1);
    EXPECT_EQ(VLIBCErrorCodeGet(), VLIBC_ERR_BAD_PARAMETER);
    // Without the base directory there is nothing to list.
    fs::remove_all(kBaseDir);
    list = VLIBCListAlloc(512);
    // With the base directory gone, the call fails.
    EXPECT_EQ(VEXAServiceCfgEnum(&list), -1);
    VLIBCListFree(list);
}

TEST_F(ServiceCfgTest, EnumerationGrowsTheCallersList)
{
    // Each full path is 65 or 66 characters, 2630 in all, far past the 512 the list was allocated
    // with.
    for (int i = 0; i < 40; ++i) {
        Write(Base("service-with-a-rather-long-name-" + std::to_string(i)), ValidBase());
    }
    VLIBC_STR_LIST *list = VLIBCListAlloc(512);
    ASSERT_EQ(VEXAServiceCfgEnum(&list), 0);
    EXPECT_EQ(list->count, 40);
    // The list pointer passed by address may be replaced by a larger list; the same pointer is
    // then freed.
    EXPECT_GT(list->size, 512);
    VLIBCListFree(list);
}

}  // namespace
