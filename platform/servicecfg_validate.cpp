// Validates a service's base configuration file against the fixed rule table.
#include <json-c/json.h>
#include <unistd.h>

#include <cerrno>

#include "vexa/service.h"
#include "vlibc/error.h"
#include "vlibc/log.h"

namespace {

// The values fill a rule's optional field. kYes marks a key that may be absent, and kNo a key that
// must be present.
constexpr int kYes = 1;
constexpr int kNo = 0;

// Rules are checked in order, and the first failure stops validation. Only auto_start,
// init_job_map and upstart are required. Every other key is checked for type and non-emptiness
// only when present. A rule with a parent looks inside that top-level object. The null-key row
// ends the table.
const VEXA_SERVICECFG_RULE kRules[] = {
    {"service_name", nullptr, json_type_string, kYes},
    {"ip_sensitive", nullptr, json_type_string, kYes},
    {"mtu_sensitive", nullptr, json_type_string, kYes},
    {"link_sensitive", nullptr, json_type_string, kYes},
    {"hostname_sensitive", nullptr, json_type_string, kYes},
    {"user_controllable", nullptr, json_type_string, kYes},
    {"support_one_click_enable", nullptr, json_type_string, kYes},
    {"auto_start", nullptr, json_type_string, kNo},
    {"volume", "required_resource", json_type_array, kYes},
    {"share", "required_resource", json_type_array, kYes},
    {"custom", "required_resource", json_type_array, kYes},
    {"init_job_map", nullptr, json_type_object, kNo},
    {"upstart", "init_job_map", json_type_array, kNo},
    {"sysv", "init_job_map", json_type_array, kYes},
    {"required_vexaservice", nullptr, json_type_array, kYes},
    {"conflict_vexaservice", nullptr, json_type_array, kYes},
    {"firewall_section_map", nullptr, json_type_array, kYes},
    {"status_hook", nullptr, json_type_string, kYes},
    {"start_hook", nullptr, json_type_string, kYes},
    {"stop_hook", nullptr, json_type_string, kYes},
    {"restart_hook", nullptr, json_type_string, kYes},
    {"reload_hook", nullptr, json_type_string, kYes},
    {"display_name", nullptr, json_type_string, kYes},
    {"skip_bootup_check", nullptr, json_type_string, kYes},
    {"request_service", nullptr, json_type_array, kYes},
    {"set_start_on_bootup", nullptr, json_type_string, kYes},
    {"set_stop_on_bootup", nullptr, json_type_string, kYes},
    {nullptr, nullptr, 0, 0},
};

// Whether the root passes one rule; logs why not.
bool RulePasses(json_object *root, const VEXA_SERVICECFG_RULE &rule, const char *szPath)
{
    json_object *container = root;
    // A missing parent fails only a required rule. Here that is upstart under init_job_map, which
    // is required as well.
    if (rule.szParent != nullptr && !json_object_object_get_ex(root, rule.szParent, &container)) {
        if (rule.optional) {
            return true;
        }
        ERROR_AT("required object [%s] is not exist", rule.szParent);
        return false;
    }
    // For a rule with a parent, this catches a parent that is present but is not an object.
    if (!json_object_is_type(container, json_type_object)) {
        // A top-level rule meets a file whose root is not an object: name the file.
        ERROR_AT("[%s] is not a json type object", rule.szParent != nullptr ? rule.szParent : szPath);
        return false;
    }
    json_object *value = nullptr;
    if (!json_object_object_get_ex(container, rule.szKey, &value)) {
        if (rule.optional) {
            return true;
        }
        ERROR_AT("required key [%s] not exist", rule.szKey);
        return false;
    }
    if (!json_object_is_type(value, static_cast<json_type>(rule.type))) {
        ERROR_AT("[%s] json type is not correct", rule.szKey);
        return false;
    }
    // A present array must have at least one element, even for an optional key: "volume": [] fails
    // the file.
    if (rule.type == json_type_array && json_object_array_length(value) == 0) {
        ERROR_AT("[%s] json array is empty", rule.szKey);
        return false;
    }
    return true;
}

}  // namespace

// Returns 0 only when the file is readable, parses, and passes every rule. Otherwise it returns -1
// with an error code set. VEXAServiceCfgEnum and VEXAServiceCfgRootObjectGet call it on base layer
// files.
int VEXAServiceCfgValidate(const char *szPath)
{
    if (szPath == nullptr) {
        ERROR_AT("Bad Parameters.");
        VLIBC_ERROR_SET(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // A missing file is reported as VLIBC_ERR_FILE_MISSING, and any other access failure as
    // VLIBC_ERR_SYSCALL.
    if (access(szPath, R_OK) != 0) {
        VLIBC_ERROR_SET(errno == ENOENT ? VLIBC_ERR_FILE_MISSING : VLIBC_ERR_SYSCALL);
        return -1;
    }
    json_object *root = json_object_from_file(szPath);
    if (root == nullptr) {
        ERROR_AT("[%s] is not a json format file.", szPath);
        VLIBC_ERROR_SET(VLIBC_ERR_JSON_CONTENT);
        return -1;
    }
    // All-or-nothing: the root is released and -1 returned at the first rule that fails.
    for (const VEXA_SERVICECFG_RULE *rule = kRules; rule->szKey != nullptr; ++rule) {
        if (!RulePasses(root, *rule, szPath)) {
            ERROR_AT("[%s] CheckFromat failed", szPath);
            VLIBC_ERROR_SET(VLIBC_ERR_JSON_CONTENT);
            json_object_put(root);
            return -1;
        }
    }
    json_object_put(root);
    return 0;
}
