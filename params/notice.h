// The suite's notice lines that close every usage screen.
#pragma once

void printnotice();
