package com.nuvrel.kelvo.test;

/** A host context with none of the methods the device probe asks for. */
public final class BareContext {
}
