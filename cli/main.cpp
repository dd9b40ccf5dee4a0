// Program entry of kiv; the driver itself lives in cli/driver.cpp.
int kiv_main(int argc, char** argv);

int main(int argc, char** argv) { return kiv_main(argc, argv); }
