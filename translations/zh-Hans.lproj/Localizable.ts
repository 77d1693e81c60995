<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name></name>
    <message id="korvane_auto_encryption_tool">
        <source>Korvane Batch Encryption Tool</source>
        <translation>Korvane 批量加密工具</translation>
    </message>
    <message id="korvane_account">
        <source>Account e-mail</source>
        <translation>账户邮箱</translation>
    </message>
    <message id="web_auth_string">
        <source>Web service authentication string</source>
        <translation>Web 服务认证字符串</translation>
    </message>
    <message id="remember_login">
        <source>Remember sign-in</source>
        <translation>记住登录信息</translation>
    </message>
    <message id="please_enter_account_and_auth_string">
        <source>Please enter the account e-mail and the authentication string.</source>
        <translation>请输入账户邮箱和认证字符串。</translation>
    </message>
    <message id="sign_in">
        <source>Sign In</source>
        <translation>登录</translation>
    </message>
    <message id="sign_up">
        <source>Sign Up</source>
        <translation>注册</translation>
    </message>
    <message id="tutorial">
        <source>Tutorial</source>
        <translation>使用教程</translation>
    </message>
    <message id="login_failed_please_check_network">
        <source>Sign-in failed. Please check your network connection.</source>
        <translation>登录失败，请检查网络连接。</translation>
    </message>
    <message id="account_type_not_supported">
        <source>This account type is not supported.</source>
        <translation>不支持此账户类型。</translation>
    </message>
    <message id="account_or_code_incorrect">
        <source>The account or the authentication string is incorrect.</source>
        <translation>账户或认证字符串不正确。</translation>
    </message>
    <message id="login_failed_please_check">
        <source>Sign-in failed. Please check your account details.</source>
        <translation>登录失败，请检查账户信息。</translation>
    </message>
    <message id="welcome">
        <source>Welcome,</source>
        <translation>欢迎，</translation>
    </message>
    <message id="sign_out">
        <source>Sign Out</source>
        <translation>退出登录</translation>
    </message>
    <message id="manual_encryption">
        <source>Manual Encryption</source>
        <translation>手动加密</translation>
    </message>
    <message id="auto_encryption">
        <source>Automatic Encryption</source>
        <translation>自动加密</translation>
    </message>
    <message id="close_window_title">
        <source>Close the window?</source>
        <translation>确定关闭窗口吗？</translation>
    </message>
    <message id="close_window_message">
        <source>Encryption is still running. Closing the window stops it after the current file.</source>
        <translation>加密仍在进行。关闭窗口后，当前文件完成即停止。</translation>
    </message>
    <message id="confirm">
        <source>Confirm</source>
        <translation>确定</translation>
    </message>
    <message id="cancel">
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message id="input_directory">
        <source>Input folder</source>
        <translation>输入文件夹</translation>
    </message>
    <message id="select_input_directory">
        <source>Select the input folder</source>
        <translation>请选择输入文件夹</translation>
    </message>
    <message id="output_directory">
        <source>Output folder</source>
        <translation>输出文件夹</translation>
    </message>
    <message id="select_output_directory">
        <source>Select the output folder</source>
        <translation>请选择输出文件夹</translation>
    </message>
    <message id="browse">
        <source>Browse…</source>
        <translation>浏览…</translation>
    </message>
    <message id="license_profile">
        <source>Licence profile</source>
        <translation>许可证配置</translation>
    </message>
    <message id="create_folder_toggle">
        <source>Create a sub-folder for this profile in the output folder</source>
        <translation>在输出文件夹中为此配置创建子文件夹</translation>
    </message>
    <message id="file_name">
        <source>File name</source>
        <translation>文件名</translation>
    </message>
    <message id="input_path">
        <source>Input path</source>
        <translation>输入路径</translation>
    </message>
    <message id="output_path">
        <source>Output path</source>
        <translation>输出路径</translation>
    </message>
    <message id="file_size">
        <source>Size</source>
        <translation>大小</translation>
    </message>
    <message id="status">
        <source>Status</source>
        <translation>状态</translation>
    </message>
    <message id="auto_generated">
        <source>Generated when encrypted</source>
        <translation>加密后生成</translation>
    </message>
    <message id="tooltip_auto_generate">
        <source>The output path is set once the file has been encrypted.</source>
        <translation>文件加密完成后将自动生成输出路径。</translation>
    </message>
    <message id="STATUS_PENDING">
        <source>Pending</source>
        <translation>等待中</translation>
    </message>
    <message id="STATUS_PROCESSING">
        <source>Encrypting</source>
        <translation>加密中</translation>
    </message>
    <message id="STATUS_COMPLETED">
        <source>Completed</source>
        <translation>已完成</translation>
    </message>
    <message id="STATUS_FAILED">
        <source>Failed</source>
        <translation>失败</translation>
    </message>
    <message id="failed_next_try">
        <source>Failed, next try at %1</source>
        <translation>失败，将于 %1 重试</translation>
    </message>
    <message id="failure_reason">
        <source>Reason</source>
        <translation>失败原因</translation>
    </message>
    <message id="copy_reason">
        <source>Copy reason</source>
        <translation>复制失败原因</translation>
    </message>
    <message id="refresh">
        <source>Refresh</source>
        <translation>刷新</translation>
    </message>
    <message id="open_input_folder">
        <source>Show Input File</source>
        <translation>显示输入文件</translation>
    </message>
    <message id="open_output_folder">
        <source>Show Output File</source>
        <translation>显示输出文件</translation>
    </message>
    <message id="start_encryption">
        <source>Start</source>
        <translation>开始加密</translation>
    </message>
    <message id="cancel_encryption">
        <source>Cancel</source>
        <translation>取消加密</translation>
    </message>
    <message id="cancel_confirmation_title">
        <source>Cancel encryption?</source>
        <translation>确定取消加密吗？</translation>
    </message>
    <message id="cancel_confirmation_message">
        <source>The file being encrypted is finished; the remaining files are not encrypted.</source>
        <translation>正在加密的文件会完成，其余文件将不再加密。</translation>
    </message>
    <message id="cancel_success_title">
        <source>Encryption cancelled</source>
        <translation>已取消加密</translation>
    </message>
    <message id="cancel_success_message">
        <source>No further files will be encrypted in this batch.</source>
        <translation>本批次不会再加密其他文件。</translation>
    </message>
    <message id="ok">
        <source>OK</source>
        <translation>好</translation>
    </message>
    <message id="scan_directory">
        <source>Watched folder</source>
        <translation>监控文件夹</translation>
    </message>
    <message id="set_scan_directory">
        <source>Select the folder to watch</source>
        <translation>请选择要监控的文件夹</translation>
    </message>
    <message id="license_right">
        <source>Right</source>
        <translation>权限</translation>
    </message>
    <message id="start_scanning">
        <source>Start Watching</source>
        <translation>开始监控</translation>
    </message>
    <message id="scanning">
        <source>Watching…</source>
        <translation>监控中…</translation>
    </message>
    <message id="stop_scanning">
        <source>Stop</source>
        <translation>停止监控</translation>
    </message>
    <message id="clear_list">
        <source>Clear List</source>
        <translation>清空列表</translation>
    </message>
    <message id="stop_scanning_confirmation_title">
        <source>Stop watching?</source>
        <translation>确定停止监控吗？</translation>
    </message>
    <message id="stop_scanning_confirmation_message">
        <source>The file being encrypted is finished; no further files are encrypted.</source>
        <translation>正在加密的文件会完成，之后不再加密新文件。</translation>
    </message>
    <message id="scan_stopped_title">
        <source>Watching stopped</source>
        <translation>已停止监控</translation>
    </message>
    <message id="scan_stopped_message">
        <source>The folder is no longer watched.</source>
        <translation>已不再监控该文件夹。</translation>
    </message>
    <message id="start_watching_after_sign_in">
        <source>Start watching after sign-in</source>
        <translation>登录后自动开始监控</translation>
    </message>
    <message id="process_log_unusable">
        <source>The processing log cannot be used: %1. Nothing is encrypted until it works again; the next look tries again.</source>
        <translation>处理记录数据库无法使用：%1。恢复之前不会加密任何文件，下次检查时会再次尝试。</translation>
    </message>
    <message id="output_inside_input_title">
        <source>Choose another output folder</source>
        <translation>请选择其他输出文件夹</translation>
    </message>
    <message id="output_inside_input_message">
        <source>The output folder is the input folder or lies inside it, so the encrypted copies would be read again as new files or overwrite the originals. Choose an output folder outside the input folder.</source>
        <translation>输出文件夹与输入文件夹相同或位于其中，加密后的副本会被当作新文件再次读取，或覆盖原始文件。请选择输入文件夹以外的输出文件夹。</translation>
    </message>
    <message id="output_inside_watch_title">
        <source>Choose another output folder</source>
        <translation>请选择其他输出文件夹</translation>
    </message>
    <message id="output_inside_watch_message">
        <source>The output folder is the watched folder or lies inside it, so every look would take the encrypted copies for new products. Choose an output folder outside the watched folder.</source>
        <translation>输出文件夹与监控文件夹相同或位于其中，每次检查都会把加密后的副本当作新产品。请选择监控文件夹以外的输出文件夹。</translation>
    </message>
    <!-- the packager: its setting and why it cannot be run -->
    <message id="packager_setting">
        <source>Packager</source>
        <translation>加密程序</translation>
    </message>
    <message id="packager_setting_placeholder">
        <source>Default: %1</source>
        <translation>默认：%1</translation>
    </message>
    <message id="packager_unusable_title">
        <source>The packager cannot be run</source>
        <translation>无法运行加密程序</translation>
    </message>
    <message id="packager_missing">
        <source>There is no packager program at %1.</source>
        <translation>在 %1 找不到加密程序。</translation>
    </message>
    <message id="packager_is_folder">
        <source>%1 is a folder, not the packager program.</source>
        <translation>%1 是一个文件夹，而不是加密程序。</translation>
    </message>
    <message id="packager_not_regular_file">
        <source>%1 is not a regular file.</source>
        <translation>%1 不是普通文件。</translation>
    </message>
    <message id="packager_not_executable">
        <source>%1 is not executable.</source>
        <translation>%1 没有可执行权限。</translation>
    </message>
    <message id="packager_no_resource_folder">
        <source>The application's resource folder %1 does not exist, so the packager cannot be looked for there.</source>
        <translation>应用程序的资源文件夹 %1 不存在，因此无法在其中查找加密程序。</translation>
    </message>
    <message id="packager_source_named">
        <source>This path was entered under Packager.</source>
        <translation>该路径来自“加密程序”设置。</translation>
    </message>
    <message id="packager_source_variable">
        <source>This path was set with KORVANE_PACKAGER.</source>
        <translation>该路径由环境变量 KORVANE_PACKAGER 指定。</translation>
    </message>
    <message id="packager_source_resource_folder">
        <source>Neither the Packager setting nor KORVANE_PACKAGER names a packager, so it was looked for in the application's resource folder.</source>
        <translation>“加密程序”设置和 KORVANE_PACKAGER 均未指定加密程序，因此在应用程序的资源文件夹中查找。</translation>
    </message>
    <message id="packager_how_to_provide">
        <source>Enter the path of the vendor's mp4encrypt under Packager on the Manual Encryption tab, or set KORVANE_PACKAGER before starting the application. Nothing has been encrypted.</source>
        <translation>请在“手动加密”页的“加密程序”一栏中填写厂商提供的 mp4encrypt 的路径，或在启动应用程序前设置 KORVANE_PACKAGER。尚未加密任何文件。</translation>
    </message>
    <message id="watch_refused_title">
        <source>Watching cannot start</source>
        <translation>无法开始监控</translation>
    </message>
    <message id="watch_overlap_message">
        <source>Another watcher on %1 watches %2, which overlaps %3; two watchers over one folder would make two licence profiles for it.</source>
        <translation>%1 上的另一个监控程序正在监控 %2，与 %3 重叠；两个监控程序同时监控同一文件夹，会为它创建两个许可证配置文件。</translation>
    </message>
    <message id="watch_no_library_mark_message">
        <source>The library mark (%2) of the watched folder %1 can be neither read nor written: %3. Watchers sharing a processing log tell folders apart by it; without it a file could be encrypted once for each path the share is mounted at.</source>
        <translation>监控文件夹 %1 的库标记（%2）既无法读取也无法写入：%3。共用处理日志的监控程序依靠此标记区分文件夹；没有它，同一共享被挂载在几个路径时，一个文件可能会被加密多次。</translation>
    </message>
    <message id="files_at_once">
        <source>Files at once</source>
        <translation>同时处理的文件数</translation>
    </message>
    <message id="stable_for">
        <source>Stable for</source>
        <translation>稳定时间</translation>
    </message>
    <message id="stable_for_seconds_unit">
        <source>s</source>
        <translation>秒</translation>
    </message>
    <message id="duration_under_minute">
        <source>less than a minute</source>
        <translation>不到 1 分钟</translation>
    </message>
    <message id="duration_minutes">
        <source>about %1 min</source>
        <translation>约 %1 分钟</translation>
    </message>
    <message id="duration_hours">
        <source>about %1 h</source>
        <translation>约 %1 小时</translation>
    </message>
    <message id="duration_hours_minutes">
        <source>about %1 h %2 min</source>
        <translation>约 %1 小时 %2 分钟</translation>
    </message>
    <message id="batch_progress_done">
        <source>%1 of %2</source>
        <translation>已完成 %1/%2</translation>
    </message>
    <message id="batch_progress_failed">
        <source>%1 failed</source>
        <translation>失败 %1</translation>
    </message>
    <message id="batch_progress_rate">
        <source>%1/s</source>
        <translation>%1/秒</translation>
    </message>
    <message id="batch_progress_left">
        <source>%1 left</source>
        <translation>预计还需%1</translation>
    </message>
    <message id="batch_progress_took">
        <source>took %1</source>
        <translation>用时%1</translation>
    </message>
    <message id="batch_progress_cancelled">
        <source>cancelled after %1</source>
        <translation>已取消，用时%1</translation>
    </message>
    <message id="watch_status_counts">
        <source>Since %1: %2 encrypted · %3 failed</source>
        <translation>自 %1 起：已加密 %2 · 失败 %3</translation>
    </message>
    <message id="watch_status_next_look">
        <source>next look in %1 s</source>
        <translation>%1 秒后再次检查</translation>
    </message>
    <message id="watch_status_looking">
        <source>looking now</source>
        <translation>正在检查</translation>
    </message>
    <message id="watch_status_backing_off">
        <source>%1 failing, next try at %2</source>
        <translation>%1 个文件失败，将于 %2 重试</translation>
    </message>
    <message id="watch_status_by_events">
        <source>reacting to changes</source>
        <translation>实时响应变化</translation>
    </message>
    <message id="watch_status_by_looking">
        <source>no change events: looking regularly</source>
        <translation>无变更通知：定期检查</translation>
    </message>
    <message id="notice_batch_finished">
        <source>Manual encryption finished</source>
        <translation>手动加密已完成</translation>
    </message>
    <message id="notice_batch_cancelled">
        <source>Manual encryption cancelled</source>
        <translation>手动加密已取消</translation>
    </message>
    <message id="notice_watch_failed">
        <source>Automatic encryption: files failed</source>
        <translation>自动加密：有文件加密失败</translation>
    </message>
    <message id="notice_watch_failed_body">
        <source>Encryption failed for %1 of the watched files. See the Automatic Encryption tab.</source>
        <translation>监控文件夹中有 %1 个文件加密失败，请查看“自动加密”页。</translation>
    </message>
    <message id="encrypt_again">
        <source>Encrypt again</source>
        <translation>重新加密</translation>
    </message>
    <message id="retry_failed">
        <source>Retry failed</source>
        <translation>重试失败的文件</translation>
    </message>
    <message id="history_button">
        <source>History…</source>
        <translation>历史记录…</translation>
    </message>
    <message id="history_title">
        <source>Encryption history</source>
        <translation>加密历史记录</translation>
    </message>
    <message id="history_filter">
        <source>Filter by file or folder</source>
        <translation>按文件或文件夹筛选</translation>
    </message>
    <message id="history_column_file">
        <source>File</source>
        <translation>文件</translation>
    </message>
    <message id="history_column_folder">
        <source>Folder</source>
        <translation>文件夹</translation>
    </message>
    <message id="history_column_time">
        <source>Time</source>
        <translation>时间</translation>
    </message>
    <message id="history_column_output">
        <source>Output</source>
        <translation>输出文件</translation>
    </message>
    <message id="history_column_outcome">
        <source>Outcome</source>
        <translation>结果</translation>
    </message>
    <message id="export_csv">
        <source>Export CSV…</source>
        <translation>导出 CSV…</translation>
    </message>
    <message id="export_csv_title">
        <source>Export the history as CSV</source>
        <translation>将历史记录导出为 CSV</translation>
    </message>
    <message id="export_csv_failed_title">
        <source>The history could not be exported</source>
        <translation>历史记录导出失败</translation>
    </message>
    <message id="export_csv_failed_message">
        <source>%1 could not be written: %2</source>
        <translation>无法写入 %1：%2</translation>
    </message>
    <message id="history_log_unusable">
        <source>The processing log cannot be used: %1</source>
        <translation>处理记录数据库无法使用：%1</translation>
    </message>
    <message id="process_log_opening">
        <source>Opening the processing log…</source>
        <translation>正在打开处理记录数据库…</translation>
    </message>
    <message id="history_loading">
        <source>Reading the history…</source>
        <translation>正在读取历史记录…</translation>
    </message>
    <message id="encrypt_again_failed_title">
        <source>The file cannot be encrypted again</source>
        <translation>无法重新加密该文件</translation>
    </message>
    <message id="close">
        <source>Close</source>
        <translation>关闭</translation>
    </message>
    <message id="sign_out_confirmation_title">
        <source>Sign out?</source>
        <translation>确定退出登录吗？</translation>
    </message>
    <message id="sign_out_confirmation_message">
        <source>Encryption is still running. Signing out stops it after the current file.</source>
        <translation>加密仍在进行。退出登录后，当前文件完成即停止。</translation>
    </message>
    <message id="file_table_name">
        <source>Files</source>
        <translation>文件列表</translation>
    </message>
    <message id="rows_left_out">
        <source>The %1 oldest encrypted files are not listed here; History lists every file.</source>
        <translation>最早加密的 %1 个文件不再在此列出；“历史记录”中可查看全部文件。</translation>
    </message>
    <message id="serve_metrics">
        <source>Serve metrics and a status page at</source>
        <translation>在此地址提供监控指标和状态页：</translation>
    </message>
    <message id="metrics_served_at">
        <source>Served at %1</source>
        <translation>已在 %1 提供</translation>
    </message>
    <message id="metrics_not_served">
        <source>Not served: %1</source>
        <translation>未能提供：%1</translation>
    </message>
</context>
</TS>
