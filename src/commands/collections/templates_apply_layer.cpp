#include "commands/collections/templates_apply_layer.hpp"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/interrupt.hpp"
#include "base/os_error.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "commands/collections/kind.hpp"
#include "commands/collections/templates_apply_rules.hpp"
#include "oci/byte_stream.hpp"
#include "oci/layer.hpp"

namespace davuriderivo::commands::collections {

namespace {

using nlohmann::json;

// How much file content the reading may hold ahead of the batch being written (one larger file
// still passes).
constexpr std::size_t kReadAheadBytes = 2 << 20;
// What an entry counts for beside its content, so that empty files and folders are bounded too.
constexpr std::size_t kEntryWeight = 256;

// One entry ready to be written: the workspace folders to make first, outer ones first, then the
// file at `destination` unless it is empty.
struct PreparedEntry {
  std::vector<std::string> folders;
  std::string destination;
  std::string content;
  // A file that is not UTF-8 keeps its unpacked permission bits.
  std::optional<unsigned> exact_mode;
};

using EntryTaker = std::function<std::expected<void, std::string>(PreparedEntry)>;

// What is copied from the layer, where to, and how.
struct CopyRules {
  // Whether the Template's root is the layer's "src" folder rather than its top level.
  bool from_src;
  const std::string& workspace;
  const json& option_map;
  const std::vector<std::string>& omit_paths;
};

// Turns the layer's entries into prepared ones as they are read: which are copied, where, and with
// what content.
class EntryPreparer final : public oci::LayerSink {
 public:
  EntryPreparer(const CopyRules& rules, EntryTaker take) : rules_(rules), take_(std::move(take)) {}

  std::expected<void, std::string> folder(const std::vector<std::string>& components) override {
    const std::size_t skip = skipped_components(components);
    if (skip == kNotCopied) return {};
    PreparedEntry prepared;
    prepared.folders = new_folders(components, skip, components.size());
    if (prepared.folders.empty()) return {};
    return take_(std::move(prepared));
  }

  std::expected<void, std::string> file(const oci::TarEntry& entry, const std::vector<std::string>& components,
                                        oci::TarReader& layer) override {
    const std::size_t skip = skipped_components(components);
    if (skip == kNotCopied) return {};
    PreparedEntry prepared;
    prepared.folders = new_folders(components, skip, components.size() - 1);
    auto bytes = layer.read_all();
    if (!bytes) return std::unexpected(bytes.error());
    prepared.destination = workspace_path(components, skip, components.size());
    if (base::is_valid_utf8(*bytes)) {
      prepared.content = substitute_template_options(*bytes, rules_.option_map);
    } else {
      const auto mode = oci::extracted_file_mode(entry);
      if (!mode) return std::unexpected(mode.error());
      prepared.content = std::move(*bytes);
      prepared.exact_mode = *mode;
    }
    return take_(std::move(prepared));
  }

 private:
  static constexpr std::size_t kNotCopied = static_cast<std::size_t>(-1);

  // How many leading components name the root (the "src" folder, or none), or kNotCopied for an
  // entry outside the root, the root itself, its metadata file, or at or below an omitted path.
  std::size_t skipped_components(const std::vector<std::string>& components) const {
    const std::size_t skip = rules_.from_src ? 1 : 0;
    if (rules_.from_src && components.front() != "src") return kNotCopied;
    if (components.size() == skip || components[skip] == kTemplateKind.metadata_file) return kNotCopied;
    std::string relative;
    for (std::size_t i = skip; i < components.size() && !rules_.omit_paths.empty(); ++i) {
      if (i > skip) relative.push_back('/');
      relative += components[i];
      if (is_omitted_template_path(relative, rules_.omit_paths)) return kNotCopied;
    }
    return skip;
  }

  std::string workspace_path(const std::vector<std::string>& components, std::size_t skip, std::size_t end) const {
    std::string path = rules_.workspace;
    for (std::size_t i = skip; i < end; ++i) path = base::join_path(path, components[i]);
    return path;
  }

  // The workspace folders of components [skip, end) not asked for before, outer ones first.
  std::vector<std::string> new_folders(const std::vector<std::string>& components, std::size_t skip, std::size_t end) {
    std::vector<std::string> folders;
    for (std::size_t i = skip + 1; i <= end; ++i) {
      std::string path = workspace_path(components, skip, i);
      if (made_.insert(path).second) folders.push_back(std::move(path));
    }
    return folders;
  }

  const CopyRules& rules_;
  EntryTaker take_;
  std::unordered_set<std::string> made_;
};

std::expected<void, std::string> create_folders(const std::string& path) {
  std::error_code error;
  std::filesystem::create_directories(path, error);
  if (error) return std::unexpected(base::os_error_text(error.value()));
  return {};
}

std::expected<void, std::string> write_prepared(const PreparedEntry& entry) {
  for (const std::string& folder : entry.folders) {
    if (auto made = create_folders(folder); !made) return made;
  }
  if (entry.destination.empty()) return {};
  if (entry.exact_mode) return base::replace_file_atomically(entry.destination, entry.content, *entry.exact_mode, true);
  return base::replace_file_atomically(entry.destination, entry.content);
}

// The prepared entries between the reading thread and the writing one, taken by the writing in
// batches, so that the two threads meet once per batch rather than once per entry.
class EntryQueue {
 public:
  // Waits for room; false once the writing has stopped, which ends the reading.
  bool push(PreparedEntry entry) {
    std::unique_lock lock(mutex_);
    if (!stopped_ && held_ >= kReadAheadBytes) {
      reader_waits_ = true;
      changed_.wait(lock, [&] { return stopped_ || held_ < kReadAheadBytes; });
      reader_waits_ = false;
    }
    if (stopped_) return false;
    held_ += entry.content.size() + kEntryWeight;
    entries_.push_back(std::move(entry));
    if (writer_waits_) changed_.notify_all();
    return true;
  }

  // Every entry read since the last call, waiting for one; none once the reading has ended and
  // every entry was taken.
  std::deque<PreparedEntry> take() {
    std::unique_lock lock(mutex_);
    if (!read_ended_ && entries_.empty()) {
      writer_waits_ = true;
      changed_.wait(lock, [&] { return read_ended_ || !entries_.empty(); });
      writer_waits_ = false;
    }
    std::deque<PreparedEntry> taken;
    taken.swap(entries_);
    held_ = 0;
    if (reader_waits_) changed_.notify_all();
    return taken;
  }

  void end_reading() {
    const std::lock_guard lock(mutex_);
    read_ended_ = true;
    changed_.notify_all();
  }

  void stop_writing() {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PreparedEntry> entries_;
  std::size_t held_ = 0;
  bool reader_waits_ = false;
  bool writer_waits_ = false;
  bool read_ended_ = false;
  bool stopped_ = false;
};

std::expected<oci::TarReader, std::string> open_layer_file(const std::string& path) {
  auto source = oci::FileSource::open(path);
  if (!source) return std::unexpected(source.error());
  return oci::open_layer_reader(std::move(*source), "");
}

// Reads the layer on a thread of its own, decompressing and preparing entries while this one
// writes the ones before, in the order the layer holds them; the first failure ends both.
std::expected<void, std::string> write_entries(oci::TarReader& layer, const std::string& staging_root,
                                               const CopyRules& rules) {
  EntryQueue queue;
  std::expected<void, std::string> read;
  std::thread reader;
  try {
    reader = std::thread([&] {
      EntryPreparer preparer(rules, [&](PreparedEntry entry) -> std::expected<void, std::string> {
        // Refused only once the writing failed, whose error is the one reported.
        if (!queue.push(std::move(entry))) return std::unexpected(std::string("writing stopped"));
        return {};
      });
      read = oci::walk_feature_layer(layer, staging_root, preparer);
      queue.end_reading();
    });
  } catch (const std::system_error&) {
    // Without a second thread the same work is done in turn.
    EntryPreparer preparer(rules, [](const PreparedEntry& entry) { return write_prepared(entry); });
    return oci::walk_feature_layer(layer, staging_root, preparer);
  }
  std::expected<void, std::string> written;
  while (written) {
    const std::deque<PreparedEntry> batch = queue.take();
    if (batch.empty()) break;
    for (const PreparedEntry& entry : batch) {
      // After a signal no further file is started, whatever was read ahead.
      if (base::interrupted()) {
        written = std::unexpected(std::string(base::kInterruptedMessage));
      } else {
        written = write_prepared(entry);
      }
      if (!written) break;
    }
  }
  queue.stop_writing();
  reader.join();
  if (!written) return written;
  return read;
}

}  // namespace

std::expected<void, std::string> write_layer_template_files(const std::string& layer_file,
                                                            const std::string& staging_root,
                                                            const std::string& workspace, const json& option_map,
                                                            const std::vector<std::string>& omit_paths) {
  auto checking = open_layer_file(layer_file);
  if (!checking) return std::unexpected(checking.error());
  const auto folders = oci::check_feature_layer(*checking, staging_root);
  if (!folders) return std::unexpected(folders.error());
  const bool from_src = folders->contains("src");
  if (auto made = create_folders(workspace); !made) return made;
  auto writing = open_layer_file(layer_file);
  if (!writing) return std::unexpected(writing.error());
  return write_entries(*writing, staging_root, CopyRules{from_src, workspace, option_map, omit_paths});
}

}  // namespace davuriderivo::commands::collections
