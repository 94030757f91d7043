// Runs jstun's DiscoveryTest once from a local address against a server and exits 0
// when it reports open access. jstun ships the test class without a main method.
import de.javawi.jstun.test.DiscoveryInfo;
import de.javawi.jstun.test.DiscoveryTest;
import java.net.InetAddress;

public final class JstunDiscovery {
  public static void main(String[] args) throws Exception {
    if (args.length != 3) {
      System.err.println("usage: JstunDiscovery LOCAL-ADDRESS SERVER-ADDRESS SERVER-PORT");
      System.exit(2);
    }
    // Both addresses are dotted literals, so nothing is looked up by name.
    InetAddress local = InetAddress.getByName(args[0]);
    DiscoveryInfo info = new DiscoveryTest(local, args[1], Integer.parseInt(args[2])).test();
    System.out.println(info.toString().trim().replace('\n', ' '));
    System.exit(info.isOpenAccess() ? 0 : 3);
  }
}
