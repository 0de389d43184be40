"""Native utilities of the core (concurrency: channel, pools, parallel loop;
status macros, strided views, allocators, prefetch), depending on Abseil and
the standard library only."""
