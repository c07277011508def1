// The two optional appendices of a slot state file, after the sequence state (section 1): the
// slot's context checkpoints ("SCKP") and the state of the draft context and speculative decoder
// ("SDFT"). Writers append to the file section 1 was written to; readers look for each appendix
// at the offset where the previous section ended and never fail a restore: a missing appendix is
// silent, a malformed one is logged and skipped.
#pragma once

#include <cstdint>
#include <string>

struct server_context;
struct server_slot;

constexpr uint32_t SLOT_CHECKPOINT_APPENDIX_MAGIC = 0x504B4353u;   // "SCKP"
constexpr uint32_t SLOT_DRAFT_APPENDIX_MAGIC = 0x54464453u;        // "SDFT"
constexpr uint32_t SLOT_APPENDIX_VERSION = 1;

// Appends the slot's checkpoints (none: the file is not touched). written counts every byte
// handed to the file, also when the write then fails; false when the appendix is incomplete.
bool save_slot_checkpoints(server_context & ctx, const std::string & path, const server_slot & slot,
                           uint64_t & written);

// Appends the slot's draft-context state and speculative-decoder state (both empty: not touched).
bool save_slot_draft(server_context & ctx, const std::string & path, const server_slot & slot, uint64_t & written);

// Reads the checkpoint appendix at offset into the slot's list (at most -ctxcp of the newest);
// the bytes it spans, 0 when there is none or it was rejected.
uint64_t load_slot_checkpoints(server_context & ctx, const std::string & path, uint64_t offset, server_slot & slot);

// Reads the draft appendix at offset into the draft context and the speculative decoder; the
// bytes it spans (also when its draft state did not fit and was dropped), 0 when none or rejected.
uint64_t load_slot_draft(server_context & ctx, const std::string & path, uint64_t offset, server_slot & slot);
