// macOS file choosers: the AppKit open and save panels, always run on the
// application's main thread.
#include "host/file_chooser.h"

#import <AppKit/AppKit.h>
#import <Foundation/Foundation.h>
#include <dispatch/dispatch.h>

#include <functional>
#include <string>
#include <vector>

namespace mv {
namespace {

// Runs task on the main thread and returns its text. A caller already on the main
// thread (the host's usual case) runs it in place; any other caller blocks until
// the main thread has run it.
std::string onMain(const std::function<std::string()>& task) {
  if ([NSThread isMainThread]) return task();
  __block std::string result;
  const std::function<std::string()>* taskPtr = &task;
  dispatch_sync(dispatch_get_main_queue(), ^{
    result = (*taskPtr)();
  });
  return result;
}

NSString* text(const std::string& s) {
  NSString* n = [NSString stringWithUTF8String:s.c_str()];
  return n ? n : @"";
}

NSArray<NSString*>* typeList(const std::vector<std::string>& types) {
  NSMutableArray<NSString*>* list = [NSMutableArray arrayWithCapacity:types.size()];
  for (const std::string& t : types) [list addObject:text(t)];
  return list;
}

std::string chosenPath(NSSavePanel* panel, NSModalResponse response) {
  if (response != NSModalResponseOK) return {};
  NSURL* url = [panel URL];
  if (!url) return {};
  const char* path = [[url path] UTF8String];
  return path ? std::string(path) : std::string();
}

}  // namespace

// The type description is not used: AppKit panels do not label their type filter.
std::string chooseFileToOpen(const std::string& title, const std::string& /*typeDescription*/,
                             const std::vector<std::string>& types) {
  return onMain([&]() -> std::string {
    @autoreleasepool {
      NSOpenPanel* panel = [NSOpenPanel openPanel];
      [panel setTitle:text(title)];
      [panel setCanChooseFiles:YES];
      [panel setCanChooseDirectories:NO];
      [panel setAllowsMultipleSelection:NO];
      [panel setAllowedFileTypes:typeList(types)];
      return chosenPath(panel, [panel runModal]);
    }
  });
}

std::string chooseFileToSave(const std::string& title, const std::string& /*typeDescription*/, const std::string& type,
                             const std::string& proposedName) {
  return onMain([&]() -> std::string {
    @autoreleasepool {
      NSSavePanel* panel = [NSSavePanel savePanel];
      [panel setTitle:text(title)];
      [panel setNameFieldStringValue:text(proposedName)];
      [panel setAllowedFileTypes:typeList({type})];
      return chosenPath(panel, [panel runModal]);
    }
  });
}

}  // namespace mv
