// Runs LLVMFuzzerTestOneInput once on every file of the folders (or files)
// named on the command line, so that ctest replays the committed corpus in
// builds without libFuzzer, Wine included. Each input goes into a buffer of
// exactly its size, so the sanitizers see any read past its end.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

int RunFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
    return 0;
  }
  const std::vector<char> raw((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
  std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path path(argv[i]);
    std::error_code error;
    if (std::filesystem::is_regular_file(path, error)) {
      inputs += RunFile(path);
      continue;
    }
    if (!std::filesystem::is_directory(path, error)) {
      // A folder of regressions exists only once something has failed.
      std::printf("%s: not there, skipped\n", argv[i]);
      continue;
    }
    for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
      if (entry.is_regular_file()) inputs += RunFile(entry.path());
    }
  }
  std::printf("replayed %d inputs\n", inputs);
  // An empty run would pass whatever the code does: treat it as a wrong path.
  return inputs > 0 ? 0 : 1;
}
