// Descriptors 0 to 2 held from the start, so that no file or socket opened later takes their numbers.
#pragma once

// Puts /dev/null on each standard descriptor that is closed, opened the wrong way round (write-only
// on standard input, read-only on the others), so that using it still fails with "bad file
// descriptor" as on a closed one. Call it first thing, before anything opens a descriptor.
void holdStandardStreams();
