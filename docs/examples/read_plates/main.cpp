// Prints the text and confidence of every number plate in a picture file.
#include <zantrel/common/errors.h>
#include <zantrel/detection/v16/detector_v16.h>
#include <zantrel/pipeline/pipeline.h>
#include <zantrel/recognition/generations/plate_ocr_v16.h>

#include <iostream>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: read_plates <picture>\n";
    return 2;
  }
  try {
    // Each fetches its model once into ~/.zantrel, then loads it.
    const auto detector = zantrel::za_anpr_detector_v16("640p_fp32");
    const auto recogniser = zantrel::za_anpr_ocr_v16("fp32", "univ");
    const zantrel::Json result = zantrel::zantrel_anpr_from_image_file(*detector, *recogniser, argv[1]);
    for (const zantrel::Json& plate : result["results"])
      std::cout << plate["ocr"].get<std::string>() << " " << plate["ocr_conf"] << "%\n";
  } catch (const zantrel::Error& e) {  // ValueError, RuntimeError, TypeError, ...
    std::cerr << e.kind() << ": " << e.what() << "\n";
    return 1;
  } catch (const std::exception& e) {  // failures of the inference runtime itself
    std::cerr << "Error: " << e.what() << "\n";
    return 1;
  }
}
