/* A library that looks like sherpa-onnx of another version: the helper must
   refuse it rather than call functions whose types may have changed. */
const char* SherpaOnnxGetVersionStr(void)
{
    return "1.12.0";
}
