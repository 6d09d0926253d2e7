package com.nuvrel.kelvo.host;

import java.io.IOException;
import java.io.InputStream;
import java.net.URL;
import java.net.URLConnection;
import java.nio.file.Path;
import java.util.Locale;
import javax.xml.stream.XMLInputFactory;
import javax.xml.stream.XMLStreamException;
import javax.xml.stream.XMLStreamReader;

/**
 * What the host makes of a STORY argument: its address and the option word
 * that hands it to the engine. A story configuration (root "StoryConfig")
 * goes as "-storyConfig", an XML manifest ("StoryManifest") and a ".kqp"
 * package as "-manifest"; anything the host cannot read goes as "-manifest"
 * too, so the engine reports the failure itself.
 */
public final class StoryLocation {
    public enum Kind {
        CONFIG, MANIFEST, PACKAGE, UNKNOWN
    }

    /** Bytes read at most to find the root element. */
    private static final int PEEK_LIMIT = 1 << 20;
    private static final int TIMEOUT_MS = 10_000;

    public final String url;
    public final Kind kind;

    private StoryLocation(String url, Kind kind) {
        this.url = url;
        this.kind = kind;
    }

    /** The option word for the engine. */
    public String optionWord() {
        return kind == Kind.CONFIG ? "-storyConfig" : "-manifest";
    }

    /** True for XML stories, which get "-package story" unless the user names a package. */
    public boolean isXml() {
        return kind == Kind.CONFIG || kind == Kind.MANIFEST;
    }

    /** A URL (http://, https://, file://) as given, or a local path as an absolute file:// URL. */
    public static StoryLocation resolve(String story) {
        String url = toUrl(story);
        if (pathOf(url).toLowerCase(Locale.ROOT).endsWith(".kqp")) {
            return new StoryLocation(url, Kind.PACKAGE);
        }
        return new StoryLocation(url, classify(url));
    }

    public static String toUrl(String story) {
        String lower = story.toLowerCase(Locale.ROOT);
        if (lower.startsWith("http://") || lower.startsWith("https://") || lower.startsWith("file://")) {
            return story;
        }
        // The engine reads the path as it stands, so no percent-encoding.
        return "file://" + Path.of(story).toAbsolutePath().normalize();
    }

    private static String pathOf(String url) {
        int cut = url.length();
        for (char c : new char[] {'?', '#'}) {
            int at = url.indexOf(c);
            if (at >= 0 && at < cut) {
                cut = at;
            }
        }
        return url.substring(0, cut);
    }

    private static Kind classify(String url) {
        try {
            URLConnection connection = new URL(url).openConnection();
            connection.setConnectTimeout(TIMEOUT_MS);
            connection.setReadTimeout(TIMEOUT_MS);
            try (InputStream in = connection.getInputStream()) {
                byte[] head = in.readNBytes(PEEK_LIMIT);
                return rootKind(head);
            }
        } catch (IOException | IllegalArgumentException e) {
            return Kind.UNKNOWN;
        }
    }

    static Kind rootKind(byte[] xml) {
        XMLInputFactory factory = XMLInputFactory.newFactory();
        factory.setProperty(XMLInputFactory.SUPPORT_DTD, false);
        factory.setProperty(XMLInputFactory.IS_SUPPORTING_EXTERNAL_ENTITIES, false);
        XMLStreamReader reader = null;
        try {
            reader = factory.createXMLStreamReader(new java.io.ByteArrayInputStream(xml));
            while (reader.hasNext()) {
                if (reader.next() == XMLStreamReader.START_ELEMENT) {
                    String root = reader.getLocalName();
                    if (root.equals("StoryConfig")) {
                        return Kind.CONFIG;
                    }
                    if (root.equals("StoryManifest")) {
                        return Kind.MANIFEST;
                    }
                    return Kind.UNKNOWN;
                }
            }
        } catch (XMLStreamException e) {
            return Kind.UNKNOWN;
        } finally {
            if (reader != null) {
                try {
                    reader.close();
                } catch (XMLStreamException e) {
                    // nothing held
                }
            }
        }
        return Kind.UNKNOWN;
    }
}
