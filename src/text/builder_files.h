// The files a complete Builder folder holds beside VelmorinBuilder.exe: its own
// assembly and configuration, the self-contained .NET runtime and WPF, in the
// order they are looked for. The setup's check and the release tooling must
// agree on them, so both expand this one list; no windows.h here.
// Use: #define NAME(file) ..., then VB_BUILDER_FILES(NAME).
#pragma once

#define VB_BUILDER_FILES(NAME)                                                                                         \
    NAME("VelmorinBuilder.dll")                                                                                        \
    NAME("VelmorinBuilder.deps.json")                                                                                  \
    NAME("VelmorinBuilder.runtimeconfig.json")                                                                         \
    NAME("hostfxr.dll")                                                                                                \
    NAME("hostpolicy.dll")                                                                                             \
    NAME("coreclr.dll")                                                                                                \
    NAME("System.Private.CoreLib.dll")                                                                                 \
    NAME("WindowsBase.dll")                                                                                            \
    NAME("PresentationCore.dll")                                                                                       \
    NAME("PresentationFramework.dll")                                                                                  \
    NAME("PresentationNative_cor3.dll")                                                                                \
    NAME("wpfgfx_cor3.dll")
