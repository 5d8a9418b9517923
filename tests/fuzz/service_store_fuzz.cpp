// The layered service configuration store on any three layer files: the schema check, the
// shallow merge, the merged configuration against a model merged here, and every
// config-info item against the model's string arrays.
#include <cstdint>
#include <string>
#include <vector>

#include <json-c/json.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include "service/service.h"
#include "service/service_internal.h"
#include "tests/fuzz/support/fuzz_check.h"
#include "tests/fuzz/support/fuzz_sandbox.h"
#include "vlibc/vlibc_list.h"

namespace {

constexpr char kService[] = "svc";
const char *const kPaths[3] = {"/usr/vela/etc/velaservice.d/svc.cfg",
                               "/usr/vela/etc/velaservice.override/svc.cfg",
                               "/run/velaservice/service/svc.cfg"};

using service::UniqueJson;

UniqueJson Parse(const std::string &text) {
    return UniqueJson(json_tokener_parse(text.c_str()));
}

json_object *Member(json_object *obj, const char *key) {
    json_object *value = nullptr;
    return obj && json_object_is_type(obj, json_type_object) &&
                   json_object_object_get_ex(obj, key, &value)
               ? value
               : nullptr;
}

bool IsType(json_object *obj, json_type type) {
    return obj && json_object_is_type(obj, type);
}

// What passing the schema guarantees to the readers.
void CheckValidated(json_object *base) {
    FUZZ_CHECK(IsType(base, json_type_object));
    FUZZ_CHECK(IsType(Member(base, "auto_start"), json_type_string));
    json_object *jobs = Member(base, "init_job_map");
    FUZZ_CHECK(IsType(jobs, json_type_object));
    json_object *upstart = Member(jobs, "upstart");
    FUZZ_CHECK(IsType(upstart, json_type_array) && json_object_array_length(upstart) > 0);
}

// Merging `src` into `dst`: every key of src now shares src's value, every other key of dst
// keeps its own, nothing else appears.
void CheckMerge(json_object *src, json_object *dst) {
    if (!IsType(src, json_type_object) || !IsType(dst, json_type_object)) {
        const UniqueJson before(dst ? json_object_get(dst) : nullptr);
        const std::string text = dst ? json_object_to_json_string(dst) : "";
        ServiceCfgObjectMerge(src, dst);
        FUZZ_CHECK(!dst || text == json_object_to_json_string(dst));
        return;
    }
    std::vector<std::pair<std::string, json_object *>> kept;
    json_object_object_foreach(dst, key, value) {
        if (!Member(src, key)) {
            kept.emplace_back(key, value);
        }
    }
    ServiceCfgObjectMerge(src, dst);
    size_t srcKeys = 0;
    json_object_object_foreach(src, skey, svalue) {
        ++srcKeys;
        FUZZ_CHECK(Member(dst, skey) == svalue);
    }
    for (const auto &[keptKey, keptValue] : kept) {
        FUZZ_CHECK(Member(dst, keptKey.c_str()) == keptValue);
    }
    FUZZ_CHECK(static_cast<size_t>(json_object_object_length(dst)) == srcKeys + kept.size());
}

// The strings of config-info `row` in `merged`: -1 when its enclosing object is not one.
int ExpectedInfo(json_object *merged, const service::ConfigInfoRow &row,
                 std::vector<std::string> &out) {
    json_object *holder = merged;
    if (row.parent) {
        holder = Member(merged, row.parent);
        if (!holder) {
            return 0;
        }
        if (!IsType(holder, json_type_object)) {
            return -1;
        }
    }
    json_object *array = Member(holder, row.key);
    if (!IsType(array, json_type_array)) {
        return 0;
    }
    for (size_t i = 0; i < json_object_array_length(array); ++i) {
        json_object *item = json_object_array_get_idx(array, i);
        if (!IsType(item, json_type_string)) {
            continue;
        }
        const std::string text = json_object_get_string(item);
        bool seen = false;
        for (const std::string &s : out) {
            seen = seen || s == text;
        }
        if (!seen) {
            out.push_back(text);
        }
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzzsupport::EnterSandbox({{"usr/vela/etc/velaservice.d", "usr/vela/etc/velaservice.override",
                                "run/velaservice/service"},
                               false});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    std::string texts[3];
    bool present[3];
    for (int layer = 2; layer >= 0; --layer) {
        present[layer] = layer == 0 || in.ConsumeBool();
        texts[layer] =
            layer == 0 ? in.ConsumeRemainingBytesAsString() : in.ConsumeRandomLengthString(400);
        texts[layer] = texts[layer].c_str();  // files without zero bytes
    }
    for (int layer = 0; layer < 3; ++layer) {
        ::unlink(kPaths[layer]);
        if (present[layer]) {
            fuzzsupport::WriteFileOrDie(kPaths[layer], texts[layer]);
        }
    }

    UniqueJson base = Parse(texts[0]);
    const bool valid = ServiceCfgValidate(kPaths[0]) == 0;
    if (valid) {
        CheckValidated(base.get());
    }
    {
        UniqueJson src = Parse(texts[1]);
        UniqueJson dst = Parse(texts[2]);
        CheckMerge(src.get(), dst.get());
    }

    // The model: the base (when it passes), then each layer that holds an object.
    UniqueJson model;
    if (valid && IsType(base.get(), json_type_object)) {
        model = std::move(base);
        for (int layer = 1; layer < 3; ++layer) {
            UniqueJson obj = present[layer] ? Parse(texts[layer]) : nullptr;
            if (IsType(obj.get(), json_type_object)) {
                json_object_object_foreach(obj.get(), key, value) {
                    json_object_object_add(model.get(), key, json_object_get(value));
                }
            }
        }
    }
    UniqueJson merged(ServiceCfgRootObjectGet(kService));
    FUZZ_CHECK(static_cast<bool>(merged) == static_cast<bool>(model));
    if (!merged) {
        return 0;
    }
    FUZZ_CHECK(json_object_equal(merged.get(), model.get()));

    // The layer files that held something else than an object are gone now; the ones
    // left give the same configuration again.
    for (const service::ConfigInfoRow *row = service::kConfigInfoTable; row->key; ++row) {
        std::vector<std::string> want;
        const int expected = ExpectedInfo(model.get(), *row, want);
        vlibc::ListHolder list;
        FUZZ_CHECK(list);
        const int got = ServiceCfgConfigInfoGet(kService, row->type, list.addr());
        FUZZ_CHECK(got == expected);
        if (got != 0) {
            continue;
        }
        // An empty string may come more than once: stored first in a list it is the list's
        // shared empty string, which the duplicate search passes over. The rest is exact.
        std::vector<std::string> listed;
        bool listedEmpty = false;
        for (int i = 0; i < list.get()->count; ++i) {
            const std::string item = VLIBCListGet(list.get(), i);
            listedEmpty = listedEmpty || item.empty();
            if (!item.empty()) {
                listed.push_back(item);
            }
        }
        bool wantEmpty = false;
        std::vector<std::string> wanted;
        for (const std::string &item : want) {
            wantEmpty = wantEmpty || item.empty();
            if (!item.empty()) {
                wanted.push_back(item);
            }
        }
        FUZZ_CHECK(listed == wanted);
        FUZZ_CHECK(listedEmpty == wantEmpty);
    }
    return 0;
}
