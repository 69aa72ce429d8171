#pragma once
// The za-anpr-pkg program.
//
//   za-anpr-pkg install [--upgrade|-U] [--force-reinstall] [--prefix DIR] NAME
//   za-anpr-pkg uninstall [-y|--yes] NAME
//   za-anpr-pkg list [--prefix DIR]
//   za-anpr-pkg --version | --help
//
// NAME is "zantrel-anpr" or a runtime ("onnxruntime", "onnxruntime-gpu";
// "onnxruntime-directml" is refused on Linux). Exit status: 0 success; 1 a
// failure, with "ERROR: <reason>" as the last line on standard error (unknown
// name, no feed, checksum or size mismatch, unsafe or corrupt archive, no
// space, ...); 2 a usage error.
namespace zantrel::installer {

int pkg_main(int argc, char** argv);

}  // namespace zantrel::installer
