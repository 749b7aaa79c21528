// A failed upgrade run on installed build 7135 takes "nvo-upgrade" out of the custom lists of the
// add-on package services, and only of those.
#include <gtest/gtest.h>

#include <vxtesting/appliance.h>

#include <json-c/json.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr char kPatchDir[] = "/volume1/upd@te";

// An installed system of build 7135 with a patch directory.
void InstallBuild7135(vxt::Appliance &a)
{
    a.AddVolume("/volume1");
    a.MakeDir(kPatchDir);
    a.SetVersionFile("/etc.defaults/VERSION", {{"majorversion", "5"},
                                               {"minorversion", "2"},
                                               {"buildphase", "0"},
                                               {"buildnumber", "7135"}});
    a.SetCapability("unique", "vexa_alpine_vx1618+");
}

std::string Base(const std::string &service)
{
    return "/usr/vexa/etc/vexaservice.d/" + service + ".cfg";
}

std::string Runtime(const std::string &service)
{
    return "/run/vexaservice/service/" + service + ".cfg";
}

// A base file that passes validation, with extra top-level members spliced in.
std::string BaseFile(const std::string &extra)
{
    return R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}, )" + extra + "}";
}

// The compact JSON text of what the appliance holds at path, "" when it does not parse.
std::string JsonAt(const vxt::Appliance &a, const std::string &path)
{
    json_object *obj = json_tokener_parse(a.ReadFile(path).c_str());
    if (obj == nullptr) {
        return "";
    }
    std::string text = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
    json_object_put(obj);
    return text;
}

TEST(CustomListReset, FailedRunOnBuild7135TakesTheUpgradeEntryOutOfPackageServices)
{
    VXT_REQUIRE_ROOT();
    vxt::Appliance a;
    InstallBuild7135(a);

    // Two package services: one whose runtime list holds other entries too, one whose list
    // comes from its base file and holds only the upgrade entry.
    a.WriteFile(Base("pkg-one"), BaseFile(R"("is_package": "yes")"));
    a.WriteFile(Runtime("pkg-one"), R"({"custom": ["share-watch", "nvo-upgrade", "index"], "state": "on"})");
    a.WriteFile(Base("pkg-two"), BaseFile(R"("is_package": "yes", "custom": ["nvo-upgrade"])"));
    // A plain service keeps its list untouched.
    a.WriteFile(Base("plain"), BaseFile(R"("custom": ["nvo-upgrade"])"));
    a.WriteFile(Runtime("plain"), R"({"custom": ["nvo-upgrade", "x"]})");
    const std::string plainBefore = R"({"custom": ["nvo-upgrade", "x"]})";

    // No "noflashupdate": the group update goes to the flash set-up, where the MTD driver's
    // buffer is refused.
    a.SetSyscall405("errno:12");
    vxt::RunResult r = a.RunUpdater({"-g"});

    EXPECT_EQ(r.status, 23);
    EXPECT_TRUE(a.ReadFile("/tmp/update.progress").starts_with("A:-23:")) << a.ReadFile("/tmp/update.progress");
    EXPECT_EQ(JsonAt(a, Runtime("pkg-one")), R"({"state":"on","custom":["share-watch","index"]})");
    // The base file is never written. With nothing left the runtime layer holds no "custom" at
    // all, so the merged view shows the base file's list, upgrade entry included, again.
    EXPECT_EQ(JsonAt(a, Runtime("pkg-two")), "{}");
    EXPECT_EQ(JsonAt(a, Base("pkg-two")),
              R"({"auto_start":"yes","init_job_map":{"upstart":["job"]},"is_package":"yes","custom":["nvo-upgrade"]})");
    EXPECT_EQ(a.ReadFile(Runtime("plain")), plainBefore);

    bool resetStarted = false;
    for (const std::string &line : a.SyslogLines()) {
        resetStarted = resetStarted || line.find("Start reset reason for v.7135") != std::string::npos;
        EXPECT_EQ(line.find("Failed to reset"), std::string::npos) << line;
        EXPECT_EQ(line.find("Failed to get info of"), std::string::npos) << line;
        EXPECT_EQ(line.find("Failed to enum service"), std::string::npos) << line;
    }
    EXPECT_TRUE(resetStarted);
}

// A runtime layer that does not parse reads as an empty object, so the package's list comes from
// its base file; the reset writes what remains of it into the runtime layer in the file's place.
TEST(CustomListReset, ResetReplacesARuntimeLayerThatDoesNotParse)
{
    VXT_REQUIRE_ROOT();
    const struct {
        const char *name;
        const char *runtime;
        bool named;   // the layer is named in the log before it is replaced
    } cases[] = {
        {"empty", "", false},
        {"null", "null", true},
        {"damaged", R"({"custom": ["share-watch", "nvo-upgrade"], "state": o)", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vxt::Appliance a;
        InstallBuild7135(a);
        a.WriteFile(Base("pkg"), BaseFile(R"("is_package": "yes", "custom": ["index", "nvo-upgrade"])"));
        a.WriteFile(Runtime("pkg"), c.runtime);
        a.SetSyscall405("errno:12");

        vxt::RunResult r = a.RunUpdater({"-g"});

        EXPECT_EQ(r.status, 23);
        EXPECT_EQ(JsonAt(a, Runtime("pkg")), R"({"custom":["index"]})");
        const std::vector<std::string> lines = a.SyslogLines();
        const auto has = [&](const std::string &text) {
            return std::any_of(lines.begin(), lines.end(),
                               [&](const std::string &l) { return l.find(text) != std::string::npos; });
        };
        EXPECT_FALSE(has("Failed to reset pkg"));
        EXPECT_EQ(has("[" + Runtime("pkg") + "] is not a json format file, replaced"), c.named);
    }
}

}  // namespace
