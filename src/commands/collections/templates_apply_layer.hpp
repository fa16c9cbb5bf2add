#pragma once
// templates apply from a local OCI layout: the Template's files written into the workspace straight
// from its verified layer, each once, without unpacking the layer anywhere else first.

#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace davuriderivo::commands::collections {

/// Writes the Template files of the verified layer blob at `layer_file` into `workspace` as
/// unpacking the layer into `staging_root` and copying the Template's root from there would: the
/// root is the layer's "src" folder when it makes one, else its top level. The layer is first read
/// through without writing (oci::check_feature_layer, naming a refused entry below
/// `staging_root`), so one that cannot be unpacked whole writes nothing; then `workspace` is made
/// with its parents and every entry below the root, but the root's "davuriderivo-template.json"
/// and what `omit_paths` leaves out, is written as it is read: UTF-8 files with their placeholders
/// replaced from `option_map` (their permission bits not kept), other files byte for byte with
/// their unpacked permission bits, every file through the atomic writer and every folder made
/// before what it holds. The reading runs ahead of the writing on a thread of its own. After a
/// signal no further file is started and the call fails with base::kInterruptedMessage; otherwise
/// it fails with the layer's or the OS error text, and the files written before it stay.
std::expected<void, std::string> write_layer_template_files(const std::string& layer_file,
                                                            const std::string& staging_root,
                                                            const std::string& workspace,
                                                            const nlohmann::json& option_map,
                                                            const std::vector<std::string>& omit_paths);

}  // namespace davuriderivo::commands::collections
