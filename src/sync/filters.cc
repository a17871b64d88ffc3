/*
 * Builds and writes each space's rclone filter file in two steps. plan_filter_file picks the
 * source and assembles the text without touching the disk. The order is fixed: an existing custom
 * file wins, then the legacy space's built-in list, otherwise generated rules. write_filter_plan
 * then copies the custom file, or writes the text, through write_file_if_changed.
 * write_filter_file runs the two in that order, so a plan that fails leaves the existing filter
 * file as it was.
 */
#include "sync/filters.h"

#include <algorithm>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/log.h"  // debug_quoted
#include "platform/text.h"

namespace tovara {

const std::array<const char*, 33> kLegacyFilterRules = {
    "- /.history/**",
    "- /.data/**",
    "- /.lumet-inspector/**",
    "- /Utils/**",
    "- /.cowork/**",
    "- .git/**",
    "- node_modules/**",
    "- target/**",
    "- dist/**",
    "- build/**",
    "- out/**",
    "- .next/**",
    "- .svelte-kit/**",
    "- .astro/**",
    "- .venv/**",
    "- venv/**",
    "- __pycache__/**",
    "- *.log",
    "- *.tmp",
    "- *.lock",
    "- Thumbs.db",
    "- .DS_Store",
    "- .secrets/**",
    "- .env",
    "- .env.*",
    "- *.key",
    "- *.pem",
    "- secrets.*",
    "- rclone.conf",
    "- /Tovara_project/**",
    "- /QM-Dev_Vault/**",
    "+ /QM-*/**",
    "- /**",
};

namespace {

constexpr const char* kSharedKind = "compartilhado";
// Always kept out of every space: the repository's metadata and local secrets.
constexpr const char* kDefaultRules[] = {"- .git/**", "- .secrets/**"};

// Both characters count because either one would end a rule in the filter file and start a new
// one.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// The outer context names the space, so the message shows which space's filter was refused.
Error line_break_error(std::string_view space_id, std::string_view what, std::string_view value) {
  return Error(std::string(what) + " " + debug_quoted(value) + " contém quebra de linha")
      .context("filtro do espaço " + std::string(space_id));
}

}  // namespace

// Sits beside custom_filter_path's file: same folder and stem, different extension.
std::filesystem::path filter_file_path(const std::filesystem::path& app_dir, std::string_view space_id) {
  return app_dir / "filters" / (std::string(space_id) + ".filter");
}

std::filesystem::path custom_filter_path(const std::filesystem::path& app_dir, std::string_view space_id) {
  return app_dir / "filters" / (std::string(space_id) + ".custom");
}

std::vector<std::string> gitignore_rules(std::string_view text) {
  std::vector<std::string> rules;
  for (std::string_view raw : split_lines(text)) {
    std::string_view line = trim_white_space(raw);
    if (line.empty() || line.front() == '#') continue;
    char sign = '-';
    std::string_view pattern = line;
    if (line.front() == '!') {
      sign = '+';
      pattern = trim_white_space(line.substr(1));
    }
    bool folder_only = !pattern.empty() && pattern.back() == '/';
    while (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
    // A bare "!", "/" or "!/" leaves no pattern and gives no rule.
    if (pattern.empty()) continue;
    std::string plain = std::string(1, sign) + " " + std::string(pattern);
    if (!folder_only) rules.push_back(plain);
    rules.push_back(plain + "/**");
  }
  // rclone takes the first rule that matches, git the last line that does.
  std::reverse(rules.begin(), rules.end());
  return rules;
}

Result<FilterPlan> plan_filter_file(const std::filesystem::path& app_dir, std::string_view space_id,
                                    std::string_view kind, const std::filesystem::path& local,
                                    const std::vector<std::string>& folders) {
  FilterPlan plan;
  plan.filter_file = filter_file_path(app_dir, space_id);
  plan.custom_file = custom_filter_path(app_dir, space_id);

  std::error_code ec;
  if (std::filesystem::exists(plan.custom_file, ec)) {  // any kind of entry
    // No text is built here: write_filter_plan reads the custom file only when it writes. A folder
    // at that path therefore fails at writing, not here.
    plan.source = FilterPlan::Source::kCustom;
    return plan;
  }
  // Checked after the custom file, so a custom file overrides the legacy list too.
  if (space_id == kLegacySpaceId) {
    plan.source = FilterPlan::Source::kLegacy;
    plan.text = std::string(kPartialFileRule) + "\n";
    for (const char* rule : kLegacyFilterRules) plan.text += std::string(rule) + "\n";
    return plan;
  }

  plan.source = FilterPlan::Source::kGenerated;
  plan.text = std::string(kPartialFileRule) + "\n";
  for (const char* rule : kDefaultRules) plan.text += std::string(rule) + "\n";
  if (kind == kSharedKind) {
    auto gitignore = read_file(local / ".gitignore");
    // A missing or unreadable .gitignore, or one that is not valid UTF-8, is skipped whole, and
    // the space keeps only the defaults and folders.
    if (gitignore.ok() && is_valid_utf8(*gitignore)) {
      for (const auto& rule : gitignore_rules(*gitignore)) {
        if (has_line_break(rule)) return line_break_error(space_id, "a linha do .gitignore", rule);
        plan.text += rule + "\n";
      }
    }
  }
  for (const auto& folder : folders) {
    std::string_view name = folder;
    while (!name.empty() && name.front() == '/') name.remove_prefix(1);
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    if (has_line_break(name)) return line_break_error(space_id, "a pasta", folder);
    plan.text += "+ /" + std::string(name) + "/**\n";
  }
  // With chosen folders, whatever no earlier rule included is left out. With none, everything not
  // excluded takes part.
  if (!folders.empty()) plan.text += "- *\n";
  return plan;
}

Status write_filter_plan(const FilterPlan& plan) {
  const std::string filter = plan.filter_file.string();
  switch (plan.source) {
    case FilterPlan::Source::kCustom: {
      auto bytes = read_file(plan.custom_file);
      if (!bytes.ok()) return std::move(bytes).error().context("copiar filtro custom " + plan.custom_file.string());
      return write_file_if_changed(plan.filter_file, *bytes)
          .context("copiar filtro custom " + plan.custom_file.string());
    }
    case FilterPlan::Source::kLegacy:
      return write_file_if_changed(plan.filter_file, plan.text).context("gravar filtro legado " + filter);
    case FilterPlan::Source::kGenerated:
      return write_file_if_changed(plan.filter_file, plan.text).context("gravar filtro " + filter);
  }
  // Reached only for a Source value outside the three cases.
  return ok_status();
}

Result<std::filesystem::path> write_filter_file(const std::filesystem::path& app_dir, std::string_view space_id,
                                                std::string_view kind, const std::filesystem::path& local,
                                                const SpaceConfig& config) {
  // A refused plan returns here, before write_filter_plan, so no file is touched.
  FilterPlan plan = TRY(plan_filter_file(app_dir, space_id, kind, local, config.folders));
  TRY(write_filter_plan(plan));
  return plan.filter_file;
}

}  // namespace tovara
