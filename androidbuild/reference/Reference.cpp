// The reference module's only source: what Soong gives it is what Soong gives every vendor module.
int velReference() { return 0; }
