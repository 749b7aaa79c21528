#pragma once
// Shared set-up of the service-configuration tests: fresh layer directories at the appliance's
// fixed paths (only ever inside the sandbox), file helpers and the syslog lines of one step.
#include <json-c/json.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "vxtesting/appliance.h"

namespace svccfg_test {

namespace fs = std::filesystem;

inline const std::string kBaseDir = "/usr/vexa/etc/vexaservice.d";
inline const std::string kOverrideDir = "/usr/vexa/etc/vexaservice.override";
inline const std::string kRuntimeDir = "/run/vexaservice/service";

// A base file that passes the rule table, with extra top-level members spliced in.
inline std::string ValidBase(const std::string &extra = "")
{
    return R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]})" + (extra.empty() ? "" : ", " + extra) +
           "}";
}

inline void Write(const std::string &path, const std::string &content)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << content;
}

inline std::string Read(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::string Base(const std::string &service) { return kBaseDir + "/" + service + ".cfg"; }
inline std::string Override(const std::string &service) { return kOverrideDir + "/" + service + ".cfg"; }
inline std::string Runtime(const std::string &service) { return kRuntimeDir + "/" + service + ".cfg"; }

// The compact JSON text of a file, "" when it does not parse.
inline std::string JsonOf(const std::string &path)
{
    json_object *obj = json_object_from_file(path.c_str());
    if (obj == nullptr) {
        return "";
    }
    std::string text = json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
    json_object_put(obj);
    return text;
}

inline std::string JsonOf(json_object *obj)
{
    return obj == nullptr ? "(null)" : json_object_to_json_string_ext(obj, JSON_C_TO_STRING_PLAIN);
}

// Syslog lines logged since the object was made.
class SyslogSince {
public:
    SyslogSince() : start_(vxt::SandboxSyslogLines().size()) {}
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> all = vxt::SandboxSyslogLines();
        return std::vector<std::string>(all.begin() + static_cast<long>(std::min(start_, all.size())), all.end());
    }
    bool Has(const std::string &text) const
    {
        for (const std::string &line : Lines()) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }

private:
    size_t start_;
};

class ServiceCfgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The layer directories are the appliance's own: never touch them outside the sandbox.
        ASSERT_TRUE(vxt::InSandbox()) << "must run inside appliance-run";
        for (const std::string &dir : {kBaseDir, kOverrideDir, std::string("/run/vexaservice")}) {
            fs::remove_all(dir);
        }
        fs::create_directories(kBaseDir);
    }
};

}  // namespace svccfg_test
