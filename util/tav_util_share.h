// The share rule of one uid in a pool that all uids draw from (client connections, the ids of
// a service on a port): a uid may hold at most half, rounded up, of what it holds and what is
// free together, so that one uid never takes all and every other still finds room.
#pragma once

// Whether a uid that holds held units may take one more while free_now units are free (the
// one it asks for among them). Taking it leaves the uid with at most one unit more than what
// stays free.
constexpr bool tav_util_share_allows(int held, int free_now) { return held < free_now; }

static_assert(tav_util_share_allows(0, 1), "the last free unit goes to a uid that holds none");
static_assert(!tav_util_share_allows(1, 1), "but not to one that holds any");
static_assert(tav_util_share_allows(23, 25) && !tav_util_share_allows(24, 24),
              "a lone uid gets 24 of 48");
static_assert(tav_util_share_allows(126, 128) && !tav_util_share_allows(127, 127),
              "a lone uid gets 127 of 254");
