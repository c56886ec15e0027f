// Selects an interface language for one test scope and restores English after it.
#pragma once

#include "ui/core/catalog.h"

struct LocaleGuard {
  explicit LocaleGuard(unsigned locale) { qm_ui_set_locale(locale); }
  ~LocaleGuard() { qm_ui_set_locale(0); }
  LocaleGuard(const LocaleGuard&) = delete;
  LocaleGuard& operator=(const LocaleGuard&) = delete;
};
