#pragma once
// The version of this build ("1.3.0"), as the project declares it; both programs print it
// for --version.

const char* TorvaneVersion();
