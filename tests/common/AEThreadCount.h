// How many threads this process has now: a thread left behind by a close shows here.
#pragma once

int ProcessThreadCount();
