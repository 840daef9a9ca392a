// Build tool: turns files into byte arrays of a C++ source, so that the program carries its
// font and pictures without reading anything from the disk at run time.
//   embed OUTPUT.cpp NAME FILE [NAME FILE ...]
// Each NAME becomes `extern const std::span<const unsigned char> NAME` in tarvix::assets.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 4 || (argc - 2) % 2 != 0) {
    std::fprintf(stderr, "uso: embed SALIDA.cpp NOMBRE ARCHIVO [NOMBRE ARCHIVO ...]\n");
    return 1;
  }
  std::string out =
      "// Made by assets/embed.cpp at build time; not to be edited.\n"
      "#include <span>\n\nnamespace tarvix::assets {\n";
  for (int i = 2; i + 1 < argc; i += 2) {
    std::ifstream in(argv[i + 1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "embed: no se puede leer %s\n", argv[i + 1]);
      return 1;
    }
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                     std::istreambuf_iterator<char>());
    if (bytes.empty()) {
      std::fprintf(stderr, "embed: %s está vacío\n", argv[i + 1]);
      return 1;
    }
    std::string name = argv[i];
    out += "namespace {\nalignas(16) const unsigned char " + name + "_bytes[] = {";
    for (std::size_t k = 0; k < bytes.size(); ++k) {
      if (k % 24 == 0) out += "\n";
      out += std::to_string(bytes[k]);
      out += ',';
    }
    out += "\n};\n}  // namespace\nextern const std::span<const unsigned char> " + name + ";\n";
    out += "const std::span<const unsigned char> " + name + "{" + name + "_bytes, " +
           std::to_string(bytes.size()) + "};\n";
  }
  out += "}  // namespace tarvix::assets\n";
  std::FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "embed: no se puede escribir %s\n", argv[1]);
    return 1;
  }
  return 0;
}
