/*
 * Serves the fixed model table, built once on first use, with lookup by exact name and a
 * comma-joined list of the names.
 */
#include "tools/updater_patch/patchtool.h"

namespace vela::patchtool {

const std::vector<Model> &KnownModels() {
    static const std::vector<Model> models = {
#include "tools/updater_patch/models_table.inc"
    };
    return models;
}

const Model *FindModel(std::string_view name) {
    for (const Model &model : KnownModels()) {
        // The first entry with an equal name wins; nullptr when none matches.
        if (name == model.name) {
            return &model;
        }
    }
    return nullptr;
}

std::string KnownModelNames() {
    std::string names;
    for (const Model &model : KnownModels()) {
        names += (names.empty() ? "" : ", ") + std::string(model.name);
    }
    return names;
}

}  // namespace vela::patchtool
