/*
 * Tests the settings table that both writers and the start use. settings() lists each Setting with
 * its key, default text, editable flag, writeFailure and readAtStart conversion. settingRefusal is
 * the writers' check, and readAtStart is the start's conversion. The tests require that the
 * defaults pass both, that any probe text the writers' check lets through is also taken by the
 * start, and that settingsInStartOrder and findSetting cover the same table.
 */
#include "settingsTable.h"

#include <exception>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Texts around every boundary the checks and the start's conversions draw.
const std::vector<std::string> kProbes = {"",           " ",           "0",
                                          "1",          "3",           "6",
                                          "7",          "8",           "9",
                                          "-1",         " 8",          "3abc",
                                          "abc",        "2.5",         "-1.5",
                                          "1e40",       "nan",         "inf",
                                          "65535",      "65536",       "99999999999",
                                          "true",       "false",       "True",
                                          "true ",      "C",           "F",
                                          "c",          "robust",      "versatile",
                                          "balanced",   "high_recall", "high_precision",
                                          "unfiltered", "Body temp",   "\xff",
                                          "0x10",       " 1",          "1 ",
                                          "3\n",        "03",          "+3",
                                          "1e2",        "3e38",        "10",
                                          "-10",        "10.5",        ".5",
                                          "C=F",        "12.5",        "-15",
                                          "1000",       "-1000.5",     "1e6",
                                          "3e2",        "1e29",        "-infinity",
                                          "12.0",       "4.0",         "+",
                                          "-"};

// The refusal the start gives `text` for `setting`, "" when it takes it.
std::string startRefusal(const Setting& setting, const std::string& text) {
  DbManager::Config config;
  try {
    // readAtStart returns an optional refusal message; a thrown exception, such as one from
    // std::stof, is reported with a "threw " prefix so a failure shows which path refused.
    const auto refusal = setting.readAtStart(setting.key, text, config);
    return refusal ? *refusal : "";
  } catch (const std::exception& e) {
    return std::string("threw ") + e.what();
  }
}

TEST(SettingsTableTest, DefaultsPassTheirOwnChecksAndTheStart) {
  for (const Setting& setting : settings()) {
    EXPECT_EQ(settingRefusal(setting.key, setting.defaultText), std::nullopt) << setting.key;
    EXPECT_EQ(startRefusal(setting, setting.defaultText), "") << setting.key;
  }
}

// A text a writer from outside may store must not stop the next start.
TEST(SettingsTableTest, WhatWritersMayStoreTheStartAccepts) {
  for (const Setting& setting : settings()) {
    for (const std::string& probe : kProbes) {
      // Probes the writers' check refuses are skipped: the rule covers only texts a writer could
      // store.
      if (settingRefusal(setting.key, probe)) continue;
      EXPECT_EQ(startRefusal(setting, probe), "") << setting.key << " = '" << probe << "'";
    }
  }
}

TEST(SettingsTableTest, EverySettingIsReadAtStartOnceAndOnlyCorridorIsNotEditable) {
  std::set<std::string> started;
  for (const Setting* setting : settingsInStartOrder()) started.insert(setting->key);
  EXPECT_EQ(started.size(), settings().size());
  // With the set's size equal as well, every setting appears exactly once in start order.
  EXPECT_EQ(settingsInStartOrder().size(), settings().size());
  for (const Setting& setting : settings()) {
    EXPECT_EQ(setting.editable, std::string(setting.key) != "corridor") << setting.key;
    // A setting has a writeFailure message exactly when it is editable.
    EXPECT_EQ(setting.writeFailure != nullptr, setting.editable) << setting.key;
    EXPECT_EQ(findSetting(setting.key), &setting);
  }
  // A key that is not in the table gives nullptr.
  EXPECT_EQ(findSetting("zoom"), nullptr);
}

}  // namespace
