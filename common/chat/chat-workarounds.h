// Corrections of the template analysis for template families whose renderings mislead it: each
// entry recognises its templates by substrings of the source and overwrites or extends fields of
// the analysis record. The list is fixed before any template loads and only read afterwards.
#pragma once

#include <functional>
#include <vector>

struct common_chat_template;

namespace autoparser {

struct autoparser;

// Changes the record when the template is one of its family; keeps no state of its own.
using template_workaround = std::function<void(const common_chat_template & tmpl, autoparser & record)>;

// The entries in the order they run; a later entry overwrites what an earlier one set.
const std::vector<template_workaround> & template_workarounds();

// Runs every entry on the record.
void apply_template_workarounds(const common_chat_template & tmpl, autoparser & record);

}   // namespace autoparser
