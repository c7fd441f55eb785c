// The notice lines that close every usage screen (see notice.h).
#include "params/notice.h"

#include "platform/dos.h"

void printnotice() {
  dos::puts("Copyright (c) 2026 the branchkit developers.");
  dos::puts("Free software under the MIT License: copy, change and share it freely.");
}
