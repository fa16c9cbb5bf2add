/*
 * Finds, reads, compares and writes the lockfile that records a version, a resolved reference and
 * an integrity value for each Feature. parse_lockfile streams the text through CountingIterator
 * into LockfileSax; both share one counter, which gives a fault its position.
 * build_expected_lockfile turns lock records into the record that should be stored, and the two
 * check functions compare it with the file or, when not frozen, check_or_write_lockfile replaces
 * the file. An absent or blank lockfile is an empty LockfileState and not an error; whether that
 * is acceptable is decided by the callers.
 */
#include "features/lockfile.hpp"

#include <cstdio>
#include <iterator>
#include <set>
#include <string_view>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/jsonc.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"

namespace davuriderivo::features {
namespace {

using nlohmann::json;

// Stands in when the config path gives no usable file name. It has no leading dot, so it leads to
// the undotted lockfile name.
constexpr std::string_view kDefaultConfigName = "davuriderivo.json";

// A character iterator that remembers how far the reader has got, so errors found between the
// reader's events can still name a position.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The counter lives outside the iterator, so the copies made while parsing all update the same
  // one.
  CountingIterator(const char* at, const char* begin, std::size_t* consumed)
      : at_(at), begin_(begin), consumed_(consumed) {}

  // Counts on reading and not on stepping: reading the byte at offset 0 sets the counter to 1. The
  // counter thus includes the last byte read, and fail() subtracts one to get back to its offset.
  const char& operator*() const {
    *consumed_ = static_cast<std::size_t>(at_ - begin_) + 1;
    return *at_;
  }
  CountingIterator& operator++() {
    ++at_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++at_;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char* begin_;
  std::size_t* consumed_;
};

// Where the next value of the document goes.
enum class Slot { Root, FeatureMap, Entry, Version, Resolved, Integrity, DependsOn, DependsOnItem, Ignored };

// The container the reader is inside.
enum class Frame { Top, FeatureMap, Entry, DependsOn, Skipped };

// Builds the Lockfile record straight from the reader's events, so repeated members are seen
// (a parsed document would already have merged them) and the first fault in text order is the
// one reported.
class LockfileSax : public nlohmann::json_sax<json> {
 public:
  // Keeps a reference to the counter because its value changes during the parse. The counter and
  // the text must both outlive the reader.
  LockfileSax(std::string_view text, const std::size_t& consumed) : text_(text), consumed_(consumed) {}

  // A null dependsOn means the same as leaving the member out. An empty array is different: it
  // gives a list with no items, which is kept and written back.
  bool null() override {
    if (slot_ == Slot::DependsOn) {
      entry_.depends_on.reset();
      return value_done();
    }
    return scalar("null");
  }
  bool boolean(bool value) override { return scalar(fmt::format("boolean `{}`", value)); }
  bool number_integer(number_integer_t value) override { return scalar(fmt::format("integer `{}`", value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(fmt::format("integer `{}`", value)); }
  bool number_float(number_float_t value, const string_t&) override {
    return scalar(fmt::format("floating point `{}`", value));
  }
  bool binary(binary_t&) override { return scalar("bytes"); }

  bool string(string_t& value) override {
    switch (slot_) {
      case Slot::Version:
        entry_.version = std::move(value);
        return value_done();
      case Slot::Resolved:
        entry_.resolved = std::move(value);
        return value_done();
      case Slot::Integrity:
        entry_.integrity = std::move(value);
        return value_done();
      case Slot::DependsOnItem:
        // The list exists by now: this slot is set only when a DependsOn frame is open, and
        // start_array creates the list before pushing that frame.
        entry_.depends_on->push_back(std::move(value));
        return value_done();
      default:
        return scalar(fmt::format("string {}", base::to_compact_json(value)));
    }
  }

  bool start_object(std::size_t) override {
    // The depth is counted before the slot is looked at, so containers inside ignored members fall
    // under the limit too.
    if (!enter()) return false;
    switch (slot_) {
      case Slot::Root:
        frames_.push_back(Frame::Top);
        return true;
      case Slot::FeatureMap:
        frames_.push_back(Frame::FeatureMap);
        return true;
      case Slot::Entry:
        // The record and the set of names start afresh here; otherwise a "version" seen in the
        // previous entry would hide a missing one in this entry.
        entry_ = LockfileEntry{};
        seen_.clear();
        frames_.push_back(Frame::Entry);
        return true;
      case Slot::Ignored:
        frames_.push_back(Frame::Skipped);
        return true;
      default:
        return type_error("map");
    }
  }

  // A frame is present here, since member names come only inside an object and each accepted
  // object has pushed one. The frame, not the slot, decides what the name means, so "features"
  // inside an ignored object has no effect.
  bool key(string_t& name) override {
    switch (frames_.back()) {
      case Frame::Top:
        if (name != "features") {
          slot_ = Slot::Ignored;
          return true;
        }
        // Only "features" is checked for repeats at the top level; other names are skipped,
        // however often they occur.
        if (has_features_) return fail(fmt::format("duplicate field `{}`", name));
        has_features_ = true;
        slot_ = Slot::FeatureMap;
        return true;
      case Frame::FeatureMap:
        entry_key_ = std::move(name);
        slot_ = Slot::Entry;
        return true;
      case Frame::Entry:
        return entry_member(name);
      default:
        slot_ = Slot::Ignored;
        return true;
    }
  }

  bool end_object() override {
    const Frame frame = frames_.back();
    frames_.pop_back();
    --depth_;
    if (frame == Frame::Entry) {
      for (std::string_view field : {"version", "resolved", "integrity"}) {
        // The order of this list decides which message appears: an empty entry reports "version".
        // A missing dependsOn is allowed.
        if (!seen_.contains(std::string(field))) return fail(fmt::format("missing field `{}`", field));
      }
      // The entry is stored only once it is complete. If a Feature key occurs twice in the map,
      // the later entry replaces the earlier one.
      lockfile_.features[entry_key_] = std::move(entry_);
    } else if (frame == Frame::Top && !has_features_) {
      return fail("missing field `features`");
    }
    return value_done();
  }

  bool start_array(std::size_t) override {
    if (!enter()) return false;
    switch (slot_) {
      case Slot::DependsOn:
        entry_.depends_on.emplace();
        frames_.push_back(Frame::DependsOn);
        // Set by hand because no value has ended yet, so value_done() has not run for the first
        // item.
        slot_ = Slot::DependsOnItem;
        return true;
      case Slot::Ignored:
        frames_.push_back(Frame::Skipped);
        return true;
      default:
        return type_error("sequence");
    }
  }

  bool end_array() override {
    frames_.pop_back();
    // The frame now on top decides what comes next. After a dependsOn list that is the entry,
    // where the next member name sets the slot.
    --depth_;
    return value_done();
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
    // Syntax errors use the parser's own position, whereas faults found in the events go through
    // fail() and the counter.
    error_ = base::describe_json_syntax_error(text_, error.what(), position);
    return false;
  }

  /// The message of the first fault, when there was one.
  const std::optional<std::string>& error() const { return error_; }
  // Moves the record out, so it is meant to be called once, after a parse that left no error.
  Lockfile take() { return std::move(lockfile_); }

 private:
  bool entry_member(const std::string& name) {
    if (name == "version") {
      slot_ = Slot::Version;
    } else if (name == "resolved") {
      slot_ = Slot::Resolved;
    } else if (name == "integrity") {
      slot_ = Slot::Integrity;
    } else if (name == "dependsOn") {
      slot_ = Slot::DependsOn;
    } else {
      slot_ = Slot::Ignored;
      // Returns before the name is recorded, so unknown members may repeat, while the four known
      // ones may not.
      return true;
    }
    if (!seen_.insert(name).second) return fail(fmt::format("duplicate field `{}`", name));
    return true;
  }

  bool enter() {
    // A container nested exactly kMaxJsonDepth deep is accepted and the next level fails. The
    // count covers objects and arrays together.
    if (++depth_ > base::kMaxJsonDepth) return fail("recursion limit exceeded");
    return true;
  }

  // A value other than a string, a container or a dependsOn null: fine where it is ignored.
  bool scalar(const std::string& description) {
    if (slot_ == Slot::Ignored) return value_done();
    return type_error(description);
  }

  // Describes what was found against what the slot needs. For a "version" of 1 the message is
  // "invalid type: integer `1`, expected a string".
  bool type_error(std::string_view description) {
    std::string_view expected;
    switch (slot_) {
      case Slot::Root:
        expected = "struct Lockfile";
        break;
      case Slot::FeatureMap:
        expected = "a map";
        break;
      case Slot::Entry:
        expected = "struct LockfileEntry";
        break;
      case Slot::DependsOn:
        expected = "a sequence";
        break;
      // Covers the three required members and the items of dependsOn. Ignored values are accepted
      // by the callers and do not get here.
      default:
        expected = "a string";
        break;
    }
    return fail(fmt::format("invalid type: {}, expected {}", description, expected));
  }

  // After a value: the next one is an array item, or waits for the next member name.
  bool value_done() {
    // No open frame means that the root value has ended. In the remaining frames the slot can stay
    // as it is, because a member name comes before the next value and sets it.
    if (frames_.empty() || frames_.back() == Frame::Skipped) {
      slot_ = Slot::Ignored;
    } else if (frames_.back() == Frame::DependsOn) {
      slot_ = Slot::DependsOnItem;
    }
    return true;
  }

  bool fail(std::string_view message) {
    // Keeps 0 at 0, because subtracting one from an unsigned zero would wrap. For an array at the
    // root one byte has been read, so the fault is placed at offset 0. Returning false then ends
    // the parse, which keeps the first fault as the one reported.
    const std::size_t offset = consumed_ == 0 ? 0 : consumed_ - 1;
    error_ = base::locate_json_error(message, text_, offset);
    return false;
  }

  std::string_view text_;
  const std::size_t& consumed_;
  Slot slot_ = Slot::Root;
  std::vector<Frame> frames_;
  // Equals the size of frames_ between events while the parse goes on: both grow when a container
  // opens and shrink when it closes.
  int depth_ = 0;
  bool has_features_ = false;
  // Held from the member name until the entry closes, since the names in between belong to the
  // entry's own members.
  std::string entry_key_;
  LockfileEntry entry_;
  // Known member names met in the current entry. It serves both checks: a second insert is a
  // duplicate, and an absent name at the end is a missing field.
  std::set<std::string> seen_;
  Lockfile lockfile_;
  std::optional<std::string> error_;
};

std::string display_path(const std::filesystem::path& path) { return path.string(); }

std::expected<void, std::string> compare_with_expected(const std::filesystem::path& path, const LockfileState& stored,
                                                       const Lockfile& expected) {
  // check_or_write_lockfile depends on this test. check_frozen_lockfile has already returned the
  // same message by then, before building the expected record.
  if (!stored) return std::unexpected(std::string("Lockfile does not exist."));
  // Values only: the stored file's layout, member order and extra members were dropped on reading.
  if (*stored == expected) return {};
  return std::unexpected(
      fmt::format("Lockfile at {} is out of date for the current feature configuration", display_path(path)));
}

}  // namespace

// The lockfile sits beside the config file and takes over its leading dot: "/w/.davuriderivo.json"
// gives "/w/.davuriderivo-lock.json", and "/w/davuriderivo.json" gives
// "/w/davuriderivo-lock.json". For "/" there is no file name, and the result is
// "/davuriderivo-lock.json".
std::filesystem::path derive_lockfile_path(const std::filesystem::path& config_path) {
  std::string name = config_path.filename().string();
  if (name.empty() || name == ".." || !base::is_valid_utf8(name)) name = kDefaultConfigName;
  const char* lockfile_name = name.starts_with('.') ? ".davuriderivo-lock.json" : "davuriderivo-lock.json";
  // A root or empty path has no folder of its own to hold the lockfile: it is its own folder.
  return (config_path.has_filename() ? config_path.parent_path() : config_path) / lockfile_name;
}

std::expected<Lockfile, std::string> parse_lockfile(std::string_view text) {
  // Declared before the reader and the iterators, which all refer to it, so that it outlives them.
  std::size_t consumed = 0;
  LockfileSax reader(text, consumed);
  // NOLINTNEXTLINE(bugprone-suspicious-stringview-data-usage): the iterator pair carries the end
  const CountingIterator first(text.data(), text.data(), &consumed);
  const CountingIterator last(text.data() + text.size(), text.data(), &consumed);
  // The last two arguments make anything after the document an error and leave comments
  // unsupported, so a lockfile has to be plain JSON.
  const bool parsed = json::sax_parse(first, last, &reader, json::input_format_t::json, true, false);
  if (reader.error()) return std::unexpected(*reader.error());
  // Catches a parse that stopped without leaving a message, so that a half-filled record is not
  // returned as a success.
  if (!parsed) return std::unexpected(base::locate_json_error("invalid lockfile", text, text.size()));
  return reader.take();
}

std::expected<LockfileState, std::string> read_lockfile(const std::filesystem::path& path) {
  auto text = base::read_text_file_if_present(path.string(), "lockfile");
  if (!text) return std::unexpected(text.error());
  // A file with nothing but white space is treated like an absent one; given to the parser, it
  // would be a syntax error.
  if (!*text || base::trim_unicode_white_space(**text).empty()) return LockfileState{};
  auto lockfile = parse_lockfile(**text);
  if (!lockfile) return std::unexpected(lockfile.error());
  return LockfileState{std::move(*lockfile)};
}

std::expected<LockfileState, std::string> load_lockfile_if_present(const options::LockfileOptions& lockfile_options,
                                                                   const std::filesystem::path& path) {
  struct stat info {};
  // When not frozen, any failure of stat counts as no lockfile. When frozen, the read goes ahead,
  // so that read_lockfile decides what to report.
  if (::stat(path.c_str(), &info) != 0 && !options::frozen_lockfile_requested(lockfile_options)) {
    return LockfileState{};
  }
  return read_lockfile(path);
}

std::expected<LockfileState, std::string> load_lockfile_state(const options::LockfileOptions& lockfile_options,
                                                              const std::filesystem::path& config_path) {
  // Validated before no_lockfile is looked at, so options that do not go together are reported
  // even when the lockfile is turned off.
  if (auto error = options::validate_lockfile_options(lockfile_options)) return std::unexpected(*error);
  if (lockfile_options.no_lockfile) return LockfileState{};
  return read_lockfile(derive_lockfile_path(config_path));
}

std::expected<std::string, std::string> format_lockfile_json(const Lockfile& lockfile) {
  // Typed record: entry members keep their declared order, unlike a generic JSON object.
  nlohmann::ordered_json features = nlohmann::ordered_json::object();
  for (const auto& [key, entry] : lockfile.features) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["version"] = entry.version;
    item["resolved"] = entry.resolved;
    item["integrity"] = entry.integrity;
    // An absent list stays absent and an empty one is written as an empty array, so reading the
    // text back gives an equal record.
    if (entry.depends_on) item["dependsOn"] = *entry.depends_on;
    features[key] = std::move(item);
  }
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  document["features"] = std::move(features);
  try {
    // Strict handling makes dump throw on a string that is not valid UTF-8 instead of replacing
    // bytes; the handler below turns that into an error value.
    return document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<std::string, std::string> format_lockfile_text(const Lockfile& lockfile) {
  auto text = format_lockfile_json(lockfile);
  if (!text) return text;
  // dump ends without a line break, so it is added here. The parser skips it as white space.
  text->push_back('\n');
  return text;
}

// Has the same content as format_lockfile_json, but as a plain JSON value, whose members are
// sorted by name: dependsOn, integrity, resolved, version.
json serialize_lockfile_value(const Lockfile& lockfile) {
  json features = json::object();
  for (const auto& [key, entry] : lockfile.features) {
    json item = {{"version", entry.version}, {"resolved", entry.resolved}, {"integrity", entry.integrity}};
    if (entry.depends_on) item["dependsOn"] = *entry.depends_on;
    features[key] = std::move(item);
  }
  return json{{"features", std::move(features)}};
}

std::expected<Lockfile, std::string> build_expected_lockfile(const options::FeaturesRequest& request,
                                                             const json& config,
                                                             const std::vector<FeatureLockRecord>& lock_records) {
  const json& configured = base::member_or_null(config, "features");
  std::set<std::string> additional_only;
  auto additional = options::read_additional_features(request);
  if (!additional) return std::unexpected(additional.error());
  if (*additional) {
    for (const auto& [key, value] : (*additional)->items()) {
      // Collects keys that the config itself does not have. With "a" in the config and "a" and "b"
      // as additional features, only "b" is left out of the lockfile. If the config has no
      // features object, this takes in all additional keys.
      if (!configured.is_object() || !configured.contains(key)) additional_only.insert(key);
    }
  }
  Lockfile lockfile;
  for (const auto& record : lock_records) {
    if (additional_only.contains(record.key)) continue;
    // When two records share a key, the later one wins.
    lockfile.features[record.key] = LockfileEntry{record.version, record.resolved, record.integrity, record.depends_on};
  }
  return lockfile;
}

std::expected<void, std::string> check_frozen_lockfile(const options::FeaturesRequest& request,
                                                       const std::filesystem::path& config_path, const json& config,
                                                       const std::vector<FeatureLockRecord>& lock_records) {
  if (auto error = options::validate_lockfile_options(request.lockfile)) return std::unexpected(*error);
  if (request.lockfile.no_lockfile) return {};
  const std::filesystem::path path = derive_lockfile_path(config_path);
  auto stored = load_lockfile_if_present(request.lockfile, path);
  if (!stored) return std::unexpected(stored.error());
  // Comes after the load on purpose: a lockfile that is present but malformed is reported even
  // when nothing will be compared.
  if (!options::frozen_lockfile_requested(request.lockfile)) return {};
  if (!*stored) return std::unexpected(std::string("Lockfile does not exist."));
  auto expected = build_expected_lockfile(request, config, lock_records);
  if (!expected) return std::unexpected(expected.error());
  return compare_with_expected(path, *stored, *expected);
}

std::expected<void, std::string> check_or_write_lockfile(const options::FeaturesRequest& request,
                                                         const std::filesystem::path& config_path, const json& config,
                                                         const std::vector<FeatureLockRecord>& lock_records) {
  if (auto error = options::validate_lockfile_options(request.lockfile)) return std::unexpected(*error);
  if (request.lockfile.no_lockfile) return {};
  // Built before the stored file is looked at, so a failure to read the additional features is
  // reported ahead of any fault in the lockfile.
  auto expected = build_expected_lockfile(request, config, lock_records);
  if (!expected) return std::unexpected(expected.error());
  const std::filesystem::path path = derive_lockfile_path(config_path);
  auto stored = load_lockfile_if_present(request.lockfile, path);
  // A stored lockfile that cannot be parsed stops here and is not overwritten.
  if (!stored) return std::unexpected(stored.error());
  // Frozen mode ends here with the comparison, so the write below is reached only when changing
  // the file is allowed.
  if (options::frozen_lockfile_requested(request.lockfile)) return compare_with_expected(path, *stored, *expected);
  auto text = format_lockfile_text(*expected);
  if (!text) return std::unexpected(text.error());
  return base::write_file_atomically(path.string(), *text);
}

}  // namespace davuriderivo::features
